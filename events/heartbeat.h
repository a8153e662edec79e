// How far the core's event handler and scheduler have come, for the
// service's watchdog. Each of the two threads marks its own steps with
// relaxed stores that only it makes, cheap enough for every event; one
// observer thread samples the marks now and then and tells a thread that
// has taken no step for a long time from one that is merely idle.
#ifndef EVENTS_HEARTBEAT_H
#define EVENTS_HEARTBEAT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zq {
namespace events {

class alignas(64) Heartbeat {
public:
    using Clock = std::chrono::steady_clock;

    // Event handler: the whole of one wait for events, while it is idle.
    class Waiting {
    public:
        explicit Waiting(Heartbeat& heartbeat);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Heartbeat& m_heartbeat;
    };

    // Event handler: one plugin entry called for a delivery. `plugin` must
    // stay in place while the core runs.
    class Call {
    public:
        Call(Heartbeat& heartbeat, const std::string& plugin, const char* entry);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Heartbeat& m_heartbeat;
    };

    // Event handler: an event taken for delivery.
    void Delivering() { Step(m_handlerSteps); }
    // Scheduler: one pass done.
    void SchedulerPass() { Step(m_schedulerPasses); }

    // Observer (one thread only), sampling at `now`: why the core has made
    // no progress for at least `limit`, or empty while it makes progress.
    // An idle event handler makes no steps and is never called stalled.
    std::string Stalled(Clock::time_point now, Clock::duration limit);

private:
    // Only the marking thread writes, so no read-modify-write is needed.
    static void Step(std::atomic<uint64_t>& steps)
    {
        steps.store(steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // The observer's memory of a counter: its value, and since when it has
    // been seen unchanged.
    struct Seen {
        uint64_t steps = 0;
        Clock::time_point since;
        bool sampled = false;
    };
    static Clock::duration Unchanged(Seen& seen, uint64_t steps, Clock::time_point now);

    std::atomic<uint64_t> m_handlerSteps{0};
    std::atomic<bool> m_handlerWaiting{false};
    std::atomic<const char*> m_plugin{nullptr};  // in a plugin call while set
    std::atomic<const char*> m_entry{nullptr};
    std::atomic<uint64_t> m_schedulerPasses{0};
    Seen m_handlerSeen;
    Seen m_schedulerSeen;
};

}  // namespace events
}  // namespace zq

#endif
