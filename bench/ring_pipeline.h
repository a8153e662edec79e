// The limit for one queue: the least one producer and one consumer can do
// when each event's 224-byte record and payload are copied and handed over.
// A bounded lock-free ring of bytes: the producer copies record and payload
// into it, the consumer calls every receiver with the payload where it lies
// and then frees the space. Neither takes a lock or allocates; each index is
// written by one side only, and each side reads the other's index only when
// its own copy says it must wait. A side that has to wait looks awake for a
// moment while events come that close together, as the core's handler
// does, then sleeps on a futex; the other side
// makes the wake-up call only when it sees it asleep, so a busy stream costs
// no system call at all and a wake-up covers the whole batch that follows.
#ifndef BENCH_RING_PIPELINE_H
#define BENCH_RING_PIPELINE_H

#include "pipeline.h"

#include <atomic>
#include <memory>
#include <thread>

namespace bench {

class RingPipeline : public Pipeline {
public:
    std::string Name() const override { return "limit"; }
    bool Carries(const Flow& flow) const override { return flow.producers == 1; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return SinkPointers(m_sinks.get(), m_sinkCount); }

private:
    // Waits until `ready` holds: awake for a moment first while `streaming`
    // (the last wait was that short), then asleep. `asleep` is this side's
    // futex word, which the other side clears to wake it.
    template <typename Ready>
    void Await(std::atomic<int>& asleep, bool& streaming, Ready ready);
    // Wakes the other side if it sleeps on `asleep`.
    static void Wake(std::atomic<int>& asleep);
    void Consume();
    char* At(uint64_t position) { return m_bytes + position % m_capacity; }

    std::unique_ptr<Sink[]> m_sinks;
    int m_sinkCount = 0;
    std::unique_ptr<char[]> m_storage;
    char* m_bytes = nullptr;  // the ring, within m_storage
    uint64_t m_capacity = 0;  // whole lines

    // Producer's line: where it writes next, and its copy of m_tail.
    alignas(64) std::atomic<uint64_t> m_head{0};
    uint64_t m_tailSeen = 0;
    bool m_producerStreaming = false;
    std::atomic<int> m_producerAsleep{0};
    // Consumer's line: the space it has freed up to.
    alignas(64) std::atomic<uint64_t> m_tail{0};
    std::atomic<int> m_consumerAsleep{0};
    std::atomic<bool> m_closing{false};
    alignas(64) std::thread m_consumer;
};

}  // namespace bench

#endif
