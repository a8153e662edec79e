// What the event handler is doing, for the threads that keep an eye on it.
#ifndef EVENTS_DELIVERY_WATCH_H
#define EVENTS_DELIVERY_WATCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zq {
namespace events {

// Milliseconds of a coarse monotonic clock: a few nanoseconds to read, and
// fine enough for waits measured in tenths of a second.
int64_t CoarseMilliseconds();

// The handler notes since when the event it delivers has waited and how long
// each plugin's Write or IOCTL has held it up; other threads read. Single
// atomic words and no lock: a reader sees a value a moment stale at worst.
class DeliveryWatch {
public:
    // Before the handler starts: one count per plugin of the table.
    void Reset(size_t plugins);

    // Handler thread only.
    void Delivering(int64_t queuedAt) { m_deliveringSince.store(queuedAt, std::memory_order_relaxed); }
    void Idle() { m_deliveringSince.store(0, std::memory_order_relaxed); }
    void Called(size_t plugin, int64_t milliseconds)
    {
        m_heldUp[plugin].fetch_add(milliseconds, std::memory_order_relaxed);
    }

    // When the event being delivered was queued; 0 while the queue is empty.
    int64_t DeliveringSince() const { return m_deliveringSince.load(std::memory_order_relaxed); }
    // The plugin that held delivery up longest since the last call, with
    // those milliseconds; starts the counts again.
    size_t TakeSlowest(int64_t& milliseconds);

private:
    std::atomic<int64_t> m_deliveringSince{0};
    std::unique_ptr<std::atomic<int64_t>[]> m_heldUp;
    size_t m_plugins = 0;
};

}  // namespace events
}  // namespace zq

#endif
