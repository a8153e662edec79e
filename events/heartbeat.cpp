#include "events/heartbeat.h"

namespace zq {
namespace events {

namespace {

const auto kRelaxed = std::memory_order_relaxed;

std::string Seconds(Heartbeat::Clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

Heartbeat::Waiting::Waiting(Heartbeat& heartbeat) : m_heartbeat(heartbeat)
{
    m_heartbeat.m_handlerWaiting.store(true, kRelaxed);
}

Heartbeat::Waiting::~Waiting()
{
    m_heartbeat.m_handlerWaiting.store(false, kRelaxed);
    Step(m_heartbeat.m_handlerSteps);
}

Heartbeat::Call::Call(Heartbeat& heartbeat, const std::string& plugin, const char* entry) : m_heartbeat(heartbeat)
{
    m_heartbeat.m_entry.store(entry, kRelaxed);
    m_heartbeat.m_plugin.store(plugin.c_str(), kRelaxed);
    Step(m_heartbeat.m_handlerSteps);
}

Heartbeat::Call::~Call()
{
    m_heartbeat.m_plugin.store(nullptr, kRelaxed);
    Step(m_heartbeat.m_handlerSteps);
}

Heartbeat::Clock::duration Heartbeat::Unchanged(Seen& seen, uint64_t steps, Clock::time_point now)
{
    if (!seen.sampled || seen.steps != steps)
        seen = Seen{steps, now, true};
    return now - seen.since;
}

std::string Heartbeat::Stalled(Clock::time_point now, Clock::duration limit)
{
    // Samples are not taken together with the marks, so a stall is measured
    // from the first sample that saw the counter where it stays: the time
    // given is at least as long as the stall has lasted so far.
    std::string why;
    const bool waiting = m_handlerWaiting.load(kRelaxed);
    const Clock::duration handlerStill = Unchanged(m_handlerSeen, m_handlerSteps.load(kRelaxed), now);
    if (!waiting && handlerStill >= limit) {
        why = "event handler has made no progress for " + Seconds(handlerStill);
        const char* plugin = m_plugin.load(kRelaxed);
        const char* entry = m_entry.load(kRelaxed);
        if (plugin && entry)
            why += " (in plugin " + std::string(plugin) + "'s " + entry + ")";
    }
    const Clock::duration schedulerStill = Unchanged(m_schedulerSeen, m_schedulerPasses.load(kRelaxed), now);
    if (schedulerStill >= limit) {
        if (!why.empty())
            why += "; ";
        why += "scheduler has made no pass for " + Seconds(schedulerStill);
    }
    return why;
}

}  // namespace events
}  // namespace zq
