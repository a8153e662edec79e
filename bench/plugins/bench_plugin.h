// What the benchmark plugins and the benchmark program share: the events
// they exchange, the record of deliveries a receiver keeps, and the clock.
// Both sides are built from this header by the same compiler, so the
// records may hold C++ atomics.
#ifndef BENCH_PLUGINS_BENCH_PLUGIN_H
#define BENCH_PLUGINS_BENCH_PLUGIN_H

#include <dvrplugin.h>

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#define BENCH_ENTRY extern "C" __attribute__((visibility("default")))

namespace bench {

// A queued event of category 1, and the live stream event of category 0
// with the same type bits.
const uint64_t kEventType = 0x100;
const uint64_t kLiveEvent = EVENT_ID_LIVE_STREAM | kEventType;
// Read requests of category 1: one kind for the reader, one for providers.
const uint64_t kReadEvent = 0x200;
const uint64_t kProvideEvent = 0x400;

// Plugin identifiers: a base per kind plus the number in the file name, so
// that copies of one library load as distinct plugins.
const uint64_t kSubscriberIds = 0x710000;
const uint64_t kReaderIds = 0x720000;
const uint64_t kProviderIds = 0x730000;
const uint64_t kRecorderIds = 0x760000;

inline int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The raising time travels in the first event-specific bytes (56..63 of the
// record), which reach Write unchanged as the first bytes of `rest`.
inline void Stamp(_EventParmsIn& event, int64_t time) { memcpy(event.specific1, &time, sizeof time); }
inline int64_t StampOf(const void* bytes)
{
    int64_t time;
    memcpy(&time, bytes, sizeof time);
    return time;
}

// Deliveries one receiver has seen. The benchmark hands in the latency array
// before a run and reads it after the receivers have stopped; any number of
// threads may deliver at once.
struct Sink {
    std::atomic<uint64_t> next{0};   // slots handed out
    std::atomic<uint64_t> count{0};  // deliveries completed
    std::atomic<int64_t> last{0};    // time of the latest delivery
    int64_t* latencies = nullptr;
    uint64_t capacity = 0;
    int64_t delay = 0;  // nanoseconds each delivery takes: a slow receiver

    void Reset(int64_t* array, uint64_t size, int64_t delayNs = 0)
    {
        next = 0;
        count = 0;
        last = 0;
        latencies = array;
        capacity = size;
        delay = delayNs;
    }

    void Take(int64_t stamp)
    {
        const int64_t now = Now();
        const uint64_t slot = next.fetch_add(1, std::memory_order_relaxed);
        if (slot < capacity)
            latencies[slot] = now - stamp;
        int64_t seen = last.load(std::memory_order_relaxed);
        while (seen < now && !last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
        count.fetch_add(1, std::memory_order_release);
    }
};

// What a provider is asked to send: the payload of its read request.
struct ProvideOrder {
    uint32_t payloads;
    uint32_t size;
};

// What a provider has done, for the benchmark to watch.
struct ProviderState {
    std::atomic<uint64_t> handedOver{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<int> serving{0};  // read calls still sending
};

// The number in this library's file name ("bench_subscriber_3.so" -> 3).
inline uint64_t OwnNumber(const void* anyFunction)
{
    Dl_info info{};
    dladdr(anyFunction, &info);
    const std::string path = info.dli_fname ? info.dli_fname : "";
    size_t end = path.rfind(".so");
    if (end == std::string::npos)
        end = path.size();
    size_t begin = end;
    while (begin > 0 && isdigit(static_cast<unsigned char>(path[begin - 1])))
        --begin;
    return begin < end ? std::stoull(path.substr(begin, end - begin)) : 0;
}

}  // namespace bench

#endif
