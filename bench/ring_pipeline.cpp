#include "ring_pipeline.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace bench {

namespace {

// Each event takes a slot of whole cache lines: its size, then the record,
// then from the next line on the payload, aligned as a fresh allocation
// would be (a copy to an unaligned address is much slower). A slot that would
// run past the end of the ring is preceded by a filler slot to the end.
const uint64_t kLine = 64;
const uint64_t kHeader = 8;
const uint64_t kPayloadAt = (kHeader + sizeof(_EventParmsIn) + kLine - 1) & ~(kLine - 1);
const uint64_t kFiller = uint64_t(1) << 63;
const uint64_t kLeastCapacity = 256 * 1024;
const uint64_t kMostCapacity = 2 * 1024 * 1024;
const auto kAwake = std::chrono::microseconds(5);
// The consumer frees space at least this often within a long batch.
const int kFreeEvery = 32;

uint64_t SlotSize(uint64_t payload) { return kPayloadAt + ((payload + kLine - 1) & ~(kLine - 1)); }

void Futex(std::atomic<int>& word, int operation, int value)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), operation | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

inline void Relax() { __builtin_ia32_pause(); }

}  // namespace

void RingPipeline::Open(const Flow& flow)
{
    m_sinkCount = flow.subscribers;
    m_sinks = std::make_unique<Sink[]>(static_cast<size_t>(m_sinkCount));
    // Room for the whole window where that is modest, so that the window and
    // not the ring bounds what is on its way; a ring no larger keeps its
    // bytes in the processor's own cache, as an allocator that hands back
    // the buffer freed last does.
    const uint64_t slot = SlotSize(flow.payload);
    m_capacity = std::max(std::min(std::max(flow.window * slot, kLeastCapacity), kMostCapacity), 2 * slot);
    // Aligned to a line, and touched now, so that the flow does not pay the
    // ring's page faults.
    m_storage.reset(new char[m_capacity + kLine]);
    m_bytes = m_storage.get() + (kLine - reinterpret_cast<uintptr_t>(m_storage.get()) % kLine) % kLine;
    memset(m_bytes, 0, m_capacity);
    m_head = 0;
    m_tail = 0;
    m_tailSeen = 0;
    m_closing = false;
    m_consumer = std::thread([this] { Consume(); });
}

template <typename Ready>
void RingPipeline::Await(std::atomic<int>& asleep, bool& streaming, Ready ready)
{
    const auto start = std::chrono::steady_clock::now();
    const auto giveUp = streaming ? start + kAwake : start;
    while (!ready()) {
        if (std::chrono::steady_clock::now() < giveUp) {
            Relax();
            continue;
        }
        // Announce the sleep, then look once more: either the other side
        // sees the announcement or this look sees its progress.
        asleep.store(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready())
            Futex(asleep, FUTEX_WAIT, 1);
        asleep.store(0, std::memory_order_relaxed);
    }
    streaming = std::chrono::steady_clock::now() - start < kAwake;
}

void RingPipeline::Wake(std::atomic<int>& asleep)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asleep.load(std::memory_order_relaxed) && asleep.exchange(0))
        Futex(asleep, FUTEX_WAKE, 1);
}

bool RingPipeline::Raise(int, _EventParmsIn& event)
{
    const uint64_t payload = event.data != nullptr && event.length > 0 ? static_cast<uint64_t>(event.length) : 0;
    const uint64_t size = SlotSize(payload);
    uint64_t head = m_head.load(std::memory_order_relaxed);
    const uint64_t toEnd = m_capacity - head % m_capacity;
    const uint64_t filler = toEnd < size ? toEnd : 0;
    const uint64_t needed = filler + size;
    if (head + needed - m_tailSeen > m_capacity) {
        Await(m_producerAsleep, m_producerStreaming, [&] {
            m_tailSeen = m_tail.load(std::memory_order_acquire);
            return head + needed - m_tailSeen <= m_capacity;
        });
    }
    if (filler) {
        const uint64_t mark = filler | kFiller;
        memcpy(At(head), &mark, kHeader);
        head += filler;
    }
    char* slot = At(head);
    memcpy(slot, &size, kHeader);
    memcpy(slot + kHeader, &event, sizeof event);
    if (payload)
        memcpy(slot + kPayloadAt, event.data, payload);
    m_head.store(head + size, std::memory_order_release);
    Wake(m_consumerAsleep);
    return true;
}

void RingPipeline::Consume()
{
    uint64_t tail = 0;
    bool consumerStreaming = false;
    for (;;) {
        uint64_t head = m_head.load(std::memory_order_acquire);
        if (head == tail) {
            Await(m_consumerAsleep, consumerStreaming, [&] {
                head = m_head.load(std::memory_order_acquire);
                return head != tail || m_closing.load(std::memory_order_relaxed);
            });
            if (head == tail)
                return;  // closing, and nothing is left
        }
        // The whole batch, freeing space now and then for the producer.
        for (int taken = 1; tail != head; ++taken) {
            const char* slot = At(tail);
            uint64_t size;
            memcpy(&size, slot, kHeader);
            if (!(size & kFiller)) {
                const auto* record = reinterpret_cast<const _EventParmsIn*>(slot + kHeader);
                for (int k = 0; k < m_sinkCount; ++k)
                    m_sinks[k].Take(StampOf(record->specific1));
            }
            tail += size & ~kFiller;
            if (taken % kFreeEvery == 0)
                m_tail.store(tail, std::memory_order_release);
        }
        m_tail.store(tail, std::memory_order_release);
        Wake(m_producerAsleep);
    }
}

void RingPipeline::Close()
{
    m_closing = true;
    Wake(m_consumerAsleep);
    m_consumer.join();
    m_storage.reset();
    m_bytes = nullptr;
}

}  // namespace bench
