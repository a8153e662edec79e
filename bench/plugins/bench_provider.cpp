// Provider: answers a read request by raising the payloads it was asked for
// under that request, as fast as the core lets it. The core's pacing holds
// it to one payload in flight.
#include "bench_plugin.h"

#include <vector>

namespace {

PIEntry g_raise;
uint64_t g_id;
bench::ProviderState g_state;

}  // namespace

BENCH_ENTRY bench::ProviderState* BenchProvider() { return &g_state; }

BENCH_ENTRY int Load(void* in, void* out)
{
    g_raise = static_cast<_PILoadIn*>(in)->eventEntry;
    auto* info = static_cast<_PILoadOut*>(out);
    g_id = bench::kProviderIds + bench::OwnNumber(reinterpret_cast<void*>(&BenchProvider));
    info->id = g_id;
    info->eventMasks[1] = bench::kProvideEvent;
    info->acceptsRead = 1;
    return 0;
}

BENCH_ENTRY int Read(void* in, void*)
{
    const auto* request = static_cast<_PIReadIn*>(in);
    if (request->request == 0 || request->data == nullptr ||
        request->length < static_cast<int32_t>(sizeof(bench::ProvideOrder)))
        return 0;
    bench::ProvideOrder order;
    memcpy(&order, request->data, sizeof order);
    ++g_state.serving;
    std::vector<char> payload(order.size, 0x5a);
    for (uint32_t n = 0; n < order.payloads; ++n) {
        _EventParmsIn event{};
        event.size = sizeof event;
        event.version = 1;
        event.length = static_cast<int32_t>(payload.size());
        event.data = payload.data();
        event.source = g_id;
        event.request = request->request;
        event.flags = EVF_CATEGORY_1;
        event.eventId = bench::kEventType;
        bench::Stamp(event, bench::Now());
        _EventParmsOut result{};
        result.size = sizeof result;
        result.version = 1;
        g_raise(&event, &result);
        if (result.result != EVR_OK) {
            ++g_state.refused;
            break;
        }
        ++g_state.handedOver;
    }
    --g_state.serving;
    return 0;
}
