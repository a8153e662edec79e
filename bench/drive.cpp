#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace bench {

namespace {

const uint64_t kProducerIds = 0x740000;
const int64_t kDeliveryTimeoutNs = 120'000'000'000;

uint64_t Delivered(const std::vector<Sink*>& sinks)
{
    uint64_t least = UINT64_MAX;
    for (const Sink* sink : sinks)
        least = std::min(least, sink->count.load(std::memory_order_acquire));
    return least;
}

// Holds a producer back while too much of what it raised is still on its
// way. Each of the producers may have its share of the window out; the one
// furthest behind can always go on, so none waits for ever.
class Window {
public:
    Window(const std::vector<Sink*>& sinks, uint64_t size, int producers)
        : m_sinks(sinks), m_size(size), m_producers(producers)
    {
    }

    void Await(uint64_t admitted)
    {
        // The receivers' counters are read only when the last reading
        // says the window is full, to keep their cache lines quiet.
        while (admitted * m_producers >= m_delivered + m_size) {
            m_delivered = Delivered(m_sinks);
            if (admitted * m_producers >= m_delivered + m_size)
                std::this_thread::yield();
        }
    }

private:
    const std::vector<Sink*>& m_sinks;
    const uint64_t m_size;
    const uint64_t m_producers;
    uint64_t m_delivered = 0;
};

void Produce(Pipeline& pipeline, const Flow& flow, int producer, const std::vector<Sink*>& sinks,
             std::atomic<uint64_t>& refused)
{
    std::vector<char> payload(flow.payload, 0x5a);
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(flow.payload);
    event.data = flow.payload ? payload.data() : nullptr;
    event.source = kProducerIds + static_cast<uint64_t>(producer);
    event.flags = flow.live ? EVF_CATEGORY_0 : EVF_CATEGORY_1;
    event.eventId = flow.live ? kLiveEvent : kEventType;

    const uint64_t producers = static_cast<uint64_t>(flow.producers);
    const uint64_t share = flow.events / producers + (static_cast<uint64_t>(producer) < flow.events % producers);
    Window window(sinks, flow.window, flow.producers);
    uint64_t admitted = 0;
    for (uint64_t n = 0; n < share; ++n) {
        window.Await(admitted);
        event.keyFrame = flow.live && n % kKeyFrameInterval == 0;
        Stamp(event, Now());
        if (pipeline.Raise(producer, event))
            ++admitted;
        else
            ++refused;
    }
}

bool AwaitDeliveries(const std::vector<Sink*>& sinks, uint64_t expected)
{
    const int64_t giveUp = Now() + kDeliveryTimeoutNs;
    while (Delivered(sinks) < expected) {
        if (Now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace

double Percentile(std::vector<int64_t>& values, double p)
{
    if (values.empty())
        return 0;
    const size_t rank = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
    return static_cast<double>(values[rank]);
}

Measured Drive(Pipeline& pipeline, const Flow& flow)
{
    pipeline.Open(flow);
    const std::vector<Sink*> sinks = pipeline.Sinks();
    std::vector<std::vector<int64_t>> latencies(sinks.size(), std::vector<int64_t>(flow.events));
    for (size_t i = 0; i < sinks.size(); ++i)
        sinks[i]->Reset(latencies[i].data(), flow.events);

    std::atomic<uint64_t> refused{0};
    const int64_t start = Now();
    std::vector<std::thread> producers;
    for (int p = 0; p < flow.producers; ++p)
        producers.emplace_back([&, p] { Produce(pipeline, flow, p, sinks, refused); });
    for (auto& producer : producers)
        producer.join();

    Measured measured;
    measured.refused = refused.load();
    measured.complete = AwaitDeliveries(sinks, flow.events - measured.refused);
    // Read before Close: the core's sinks go away with their libraries.
    measured.events = Delivered(sinks);
    int64_t last = start;
    std::vector<int64_t> all;
    for (size_t i = 0; i < sinks.size(); ++i) {
        last = std::max(last, sinks[i]->last.load());
        const uint64_t kept = std::min<uint64_t>(sinks[i]->count.load(), flow.events);
        all.insert(all.end(), latencies[i].begin(), latencies[i].begin() + static_cast<long>(kept));
    }
    pipeline.Close();
    measured.seconds = static_cast<double>(last - start) / 1e9;
    measured.p50Us = Percentile(all, 0.50) / 1e3;
    measured.p99Us = Percentile(all, 0.99) / 1e3;
    return measured;
}

}  // namespace bench
