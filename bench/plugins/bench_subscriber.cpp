// Subscriber: takes the benchmark's queued events and live stream events
// through Write and records when each arrived. Keeps nothing.
#include "bench_plugin.h"

namespace {

bench::Sink g_sink;

}  // namespace

BENCH_ENTRY bench::Sink* BenchSink() { return &g_sink; }

BENCH_ENTRY int Load(void*, void* out)
{
    auto* info = static_cast<_PILoadOut*>(out);
    info->id = bench::kSubscriberIds + bench::OwnNumber(reinterpret_cast<void*>(&BenchSink));
    // Queued events are matched in their folded form: class bits up one place.
    info->eventMasks[0] = PI_QUEUED_FORM(bench::kLiveEvent);
    info->eventMasks[1] = bench::kEventType;
    info->acceptsWrite = 1;
    return 0;
}

BENCH_ENTRY int Write(void* in, void*)
{
    g_sink.Take(bench::StampOf(static_cast<_PIWriteIn*>(in)->rest));
    return 0;
}
