// Reader: serves the benchmark's read requests, each on a thread the core
// starts for it, and records when each arrived. The raising time is the
// first eight bytes of the request's payload.
#include "bench_plugin.h"

namespace {

bench::Sink g_sink;

}  // namespace

BENCH_ENTRY bench::Sink* BenchSink() { return &g_sink; }

BENCH_ENTRY int Load(void*, void* out)
{
    auto* info = static_cast<_PILoadOut*>(out);
    info->id = bench::kReaderIds + bench::OwnNumber(reinterpret_cast<void*>(&BenchSink));
    // Read requests are matched with the class bits moved down one place;
    // this type has none.
    info->eventMasks[1] = bench::kReadEvent;
    info->acceptsRead = 1;
    return 0;
}

BENCH_ENTRY int Read(void* in, void*)
{
    const auto* request = static_cast<_PIReadIn*>(in);
    // Request 0 is the standing read the core starts for every reader.
    if (request->request == 0 || request->data == nullptr || request->length < 8)
        return 0;
    g_sink.Take(bench::StampOf(request->data));
    return 0;
}
