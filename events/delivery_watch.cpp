/*
 * Gives the handler a cheap clock and per-plugin counters of delivery hold-ups, which watcher
 * threads sample and reset.
 */
#include "events/delivery_watch.h"

#include <ctime>

namespace zq {
namespace events {

int64_t CoarseMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Example: 3 s and 250000000 ns give 3250 ms.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void DeliveryWatch::Reset(size_t plugins)
{
    m_plugins = plugins;
    m_heldUp = std::make_unique<std::atomic<int64_t>[]>(plugins);
    for (size_t n = 0; n < plugins; ++n)
        m_heldUp[n] = 0;
    Idle();
}

size_t DeliveryWatch::TakeSlowest(int64_t& milliseconds)
{
    size_t slowest = 0;
    milliseconds = -1;
    for (size_t n = 0; n < m_plugins; ++n) {
        // exchange reads and zeroes each count in one step, so time added meanwhile is not lost.
        // Ties go to the lower index. With no plugins, the result is 0 and -1.
        const int64_t heldUp = m_heldUp[n].exchange(0, std::memory_order_relaxed);
        if (heldUp > milliseconds) {
            milliseconds = heldUp;
            slowest = n;
        }
    }
    return slowest;
}

}  // namespace events
}  // namespace zq
