// Recorder: takes every live stream frame through Write, keeps it, and gives
// it back from a thread of its own a little later, as a recorder that writes
// frames out in batches would.
#include "bench_plugin.h"
#include "frame_keeper.h"

namespace {

PIEntry g_raise;
uint64_t g_id;
bench::Sink g_sink;
bench::FrameKeeper g_keeper;

void Release(void* frame)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.flags = EVF_RELEASE;
    event.source = g_id;
    event.data = frame;
    _EventParmsOut result{};
    result.size = sizeof result;
    result.version = 1;
    g_raise(&event, &result);
}

}  // namespace

BENCH_ENTRY bench::Sink* BenchSink() { return &g_sink; }

BENCH_ENTRY int Load(void* in, void* out)
{
    g_raise = static_cast<_PILoadIn*>(in)->eventEntry;
    auto* info = static_cast<_PILoadOut*>(out);
    g_id = bench::kRecorderIds + bench::OwnNumber(reinterpret_cast<void*>(&BenchSink));
    info->id = g_id;
    info->eventMasks[0] = PI_QUEUED_FORM(bench::kLiveEvent);
    info->acceptsWrite = 1;
    return 0;
}

BENCH_ENTRY int Open(void*, void*)
{
    g_keeper.Start(Release);
    return 0;
}

BENCH_ENTRY int Write(void* in, void* out)
{
    const auto* event = static_cast<_PIWriteIn*>(in);
    g_sink.Take(bench::StampOf(event->rest));
    if (event->data != nullptr) {
        static_cast<_PIWriteOut*>(out)->keep = 1;
        g_keeper.Keep(event->data);
    }
    return 0;
}

BENCH_ENTRY int Close(void*, void*)
{
    g_keeper.Stop();
    return 0;
}
