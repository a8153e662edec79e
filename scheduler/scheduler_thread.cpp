#include "scheduler/scheduler_thread.h"

#include "core/await_thread.h"
#include "core/dvrcore.h"
#include "scheduler/memory_limit.h"
#include "scheduler/system_services.h"

#include <climits>
#include <cmath>
#include <string>

namespace {

const int kPassMs = 100;

// Whole seconds between two clock readings, truncated toward zero.
int SecondsBetween(time_t now, time_t previous)
{
    const double seconds = std::trunc(difftime(now, previous));
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}

}  // namespace

void SchedulerThread::execute()
{
    m_core->StartAsyncReaders();
    SystemServices& system = m_core->System();
    const uint64_t limit = zq::core::MemoryLimit(system);
    const bool throttlingEnabled = m_core->Config();

    time_t previous = 0;
    while (!get_signaled()) {
        relax(kPassMs);
        const time_t now = system.Now();
        if (previous != 0) {
            const int step = SecondsBetween(now, previous);
            if (step > 1 || step < -1)
                m_core->Log("system time changed by " + std::to_string(step) + " seconds");
        } else if (throttlingEnabled) {
            m_core->Alarm(now);
        }
        size_t allocated = 0;
        if (throttlingEnabled && now != previous && system.AllocatedBytes(allocated))
            m_core->Throttle(limit < allocated, now);
        previous = now;
        m_core->m_heartbeat.SchedulerPass();
    }
}

void dvrcore::StartAsyncReaders()
{
    // The table is complete and does not change while the scheduler runs.
    for (auto& plugin : m_plugins) {
        if (plugin.library && plugin.info.acceptsRead)
            StartAsyncReader(plugin);
    }
}

bool dvrcore::InitScheduler()
{
    m_scheduler = new SchedulerThread(this);
    m_scheduler->start();
    return true;
}

bool dvrcore::CleanupScheduler()
{
    if (m_scheduler == nullptr)
        return true;
    m_scheduler->signal();
    zq::core::AwaitFinished(*m_scheduler, "scheduler");
    delete m_scheduler;
    m_scheduler = nullptr;
    return true;
}
