#include "pipeline.h"

#include "cpu_time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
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

// What the producers share: the refusals, and the processor time they spent
// waiting for the benchmark (the window, the pacing), which is no cost of
// the pipeline.
struct Producers {
    std::atomic<uint64_t> refused{0};
    std::atomic<int64_t> waitingCpuNs{0};
};

// Holds a producer back while too much of what it raised is still on its
// way. Each of the producers may have its share of the window out; the one
// furthest behind can always go on, so none waits for ever.
class Window {
public:
    Window(const std::vector<Sink*>& sinks, uint64_t size, int producers, std::atomic<int64_t>& waitingCpuNs)
        : m_sinks(sinks), m_size(size), m_producers(producers), m_waitingCpuNs(waitingCpuNs)
    {
    }

    void Await(uint64_t admitted)
    {
        // The receivers' counters are read only when the last reading
        // says the window is full, to keep their cache lines quiet. Only a
        // wait that yields is timed: the clock is a system call.
        int64_t waitStart = 0;
        while (admitted * m_producers >= m_delivered + m_size) {
            m_delivered = Delivered(m_sinks);
            if (admitted * m_producers >= m_delivered + m_size) {
                if (waitStart == 0)
                    waitStart = ThreadCpuNs();
                std::this_thread::yield();
            }
        }
        if (waitStart != 0)
            m_waitingCpuNs += ThreadCpuNs() - waitStart;
    }

private:
    const std::vector<Sink*>& m_sinks;
    const uint64_t m_size;
    const uint64_t m_producers;
    std::atomic<int64_t>& m_waitingCpuNs;
    uint64_t m_delivered = 0;
};

_EventParmsIn MakeEvent(const Flow& flow, std::vector<char>& payload, uint64_t source)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(flow.payload);
    event.data = flow.payload ? payload.data() : nullptr;
    event.source = source;
    event.flags = flow.live ? EVF_CATEGORY_0 : EVF_CATEGORY_1;
    event.eventId = flow.live ? kLiveEvent : kEventType;
    return event;
}

// As fast as the window lets it.
void Produce(Pipeline& pipeline, const Flow& flow, int producer, const std::vector<Sink*>& sinks, Producers& shared)
{
    std::vector<char> payload(flow.payload, 0x5a);
    _EventParmsIn event = MakeEvent(flow, payload, kProducerIds + static_cast<uint64_t>(producer));
    const uint64_t producers = static_cast<uint64_t>(flow.producers);
    const uint64_t share = flow.events / producers + (static_cast<uint64_t>(producer) < flow.events % producers);
    Window window(sinks, flow.window, flow.producers, shared.waitingCpuNs);
    uint64_t admitted = 0;
    for (uint64_t n = 0; n < share; ++n) {
        window.Await(admitted);
        event.keyFrame = flow.live && n % kKeyFrameInterval == 0;
        Stamp(event, Now());
        if (pipeline.Raise(producer, event))
            ++admitted;
        else
            ++shared.refused;
    }
}

void SleepUntil(int64_t time)
{
    const timespec until{static_cast<time_t>(time / 1'000'000'000), static_cast<long>(time % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Streams producer, producer + producers, ... each at its own phase within
// a frame's time; a frame that is late goes at once.
void ProducePaced(Pipeline& pipeline, const Flow& flow, int producer, int64_t start, Producers& shared)
{
    std::vector<char> payload(flow.payload, 0x5a);
    std::vector<_EventParmsIn> streams;
    for (int s = producer; s < flow.streams; s += flow.producers)
        streams.push_back(MakeEvent(flow, payload, kStreamIds + static_cast<uint64_t>(s)));
    const double frameNs = 1e9 / flow.framesPerSecond;
    const uint64_t frames = flow.events / static_cast<uint64_t>(flow.streams);
    for (uint64_t k = 0; k < frames; ++k) {
        for (auto& event : streams) {
            const double phase = frameNs * static_cast<double>(event.source - kStreamIds) / flow.streams;
            const int64_t waitStart = ThreadCpuNs();
            SleepUntil(start + static_cast<int64_t>(frameNs * static_cast<double>(k) + phase));
            shared.waitingCpuNs += ThreadCpuNs() - waitStart;
            event.keyFrame = k % kKeyFrameInterval == 0;
            Stamp(event, Now());
            if (!pipeline.Raise(producer, event))
                ++shared.refused;
        }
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

    // Only this pipeline runs now: the process's processor time, less this
    // thread's and the producers' waiting, is what it cost.
    Producers shared;
    const int64_t cpuStart = ProcessCpuNs();
    const int64_t ownCpuStart = ThreadCpuNs();
    const int64_t start = Now();
    std::vector<std::thread> producers;
    for (int p = 0; p < flow.producers; ++p) {
        producers.emplace_back([&, p] {
            if (flow.Paced())
                ProducePaced(pipeline, flow, p, start, shared);
            else
                Produce(pipeline, flow, p, sinks, shared);
        });
    }
    for (auto& producer : producers)
        producer.join();

    Measured measured;
    measured.refused = shared.refused.load();
    measured.complete = AwaitDeliveries(sinks, flow.events - measured.refused);
    const int64_t cpuNs =
        (ProcessCpuNs() - cpuStart) - (ThreadCpuNs() - ownCpuStart) - shared.waitingCpuNs.load();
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
    measured.cpuSeconds = static_cast<double>(cpuNs) / 1e9;
    measured.p50Us = Percentile(all, 0.50) / 1e3;
    measured.p99Us = Percentile(all, 0.99) / 1e3;
    measured.p999Us = Percentile(all, 0.999) / 1e3;
    return measured;
}

}  // namespace bench
