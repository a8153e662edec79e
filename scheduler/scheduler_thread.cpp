/*
 * Runs the core's housekeeping loop on its own thread. Start makes a SchedulerThread whose execute
 * hands control to Run, and Stop signals that thread and waits for it. Run starts the standing
 * readers once, then reads the memory limit and the throttling switch once. Each pass after that
 * waits 100 ms, logs clock jumps of more than a second, and samples the heap for throttling. It
 * ends by looking at the event queue and marking the heartbeat.
 */
#include "scheduler/scheduler_thread.h"

#include "events/core_messages.h"
#include "events/heartbeat.h"
#include "events/queue_warning.h"
#include "scheduler/throttling.h"
#include "workers/plugin_table.h"
#include "workers/worker_starter.h"

#include <await_thread.h>
#include <test_points.h>
#include <thread_log.h>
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
    // difftime returns a double, so it is truncated and clamped before the cast to keep the cast
    // defined; a jump of 3e9 seconds comes out as INT_MAX.
    const double seconds = std::trunc(difftime(now, previous));
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}

}  // namespace

void SchedulerThread::execute() { m_scheduler.Run(*this); }

Scheduler::Scheduler(PluginTable& plugins, WorkerStarter& workers, MemoryWatch& memory, CoreMessages& messages,
                     QueueWarning& queue, zq::events::Heartbeat& heartbeat)
    : m_plugins(plugins), m_workers(workers), m_memory(memory), m_messages(messages), m_queue(queue),
      m_heartbeat(heartbeat)
{
}

Scheduler::~Scheduler() = default;

void Scheduler::Run(SchedulerThread& thread)
{
    zq::LogPromptlyFromThisThread();
    SystemServices& system = m_memory.System();
    StartAsyncReaders();
    const uint64_t limit = zq::core::MemoryLimit(system);
    const bool throttlingEnabled = m_memory.Config();

    time_t previous = 0;
    // A stop request during the wait still lets the pass under way finish.
    while (!thread.get_signaled()) {
        thread.Relax(kPassMs);
        DVR_TEST_POINT("scheduler: pass begins");
        const time_t now = system.Now();
        // A previous of 0 marks the first pass, which has no earlier reading to compare, so it
        // sends the initial alarm instead.
        if (previous != 0) {
            const int step = SecondsBetween(now, previous);
            if (step > 1 || step < -1)
                m_messages.Log("system time changed by " + std::to_string(step) + " seconds");
        } else if (throttlingEnabled) {
            m_memory.Alarm(now);
        }
        size_t allocated = 0;
        // Samples the heap only when the clock second has moved, so ten 100 ms passes within one
        // second give a single sample.
        if (throttlingEnabled && now != previous && system.AllocatedBytes(allocated))
            m_memory.Throttle(limit < allocated, now);
        previous = now;
        m_queue.Look();
        m_heartbeat.SchedulerPass();
    }
}

void Scheduler::StartAsyncReaders()
{
    // The table is complete and does not change while the scheduler runs.
    for (auto& plugin : m_plugins.Records()) {
        if (plugin.library && plugin.info.acceptsRead)
            m_workers.StartAsyncReader(plugin);
    }
}

void Scheduler::Start()
{
    auto thread = std::make_unique<SchedulerThread>(*this);
    thread->start();
    // The thread is stored only after start returns, so a throw leaves m_thread empty and Stop
    // then does nothing.
    m_thread = std::move(thread);
}

void Scheduler::Stop()
{
    if (!m_thread)
        return;
    m_thread->signal();
    DVR_TEST_POINT("scheduler: stop requested");
    zq::AwaitFinished(*m_thread, "scheduler");
    m_thread.reset();
}
