// The core's housekeeping: standing reads, clock watch, heap sampling, and a
// look at the event queue, on a thread of its own.
#ifndef SCHEDULER_SCHEDULER_THREAD_H
#define SCHEDULER_SCHEDULER_THREAD_H

#include <pt_thread.h>

#include <memory>

class CoreMessages;
class MemoryWatch;
class PluginTable;
class QueueWarning;
class Scheduler;
class SystemServices;
class WorkerStarter;
namespace zq {
namespace events {
class Heartbeat;
}
}  // namespace zq

class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(Scheduler& scheduler) : pt::thread(false), m_scheduler(scheduler) {}
    ~SchedulerThread() override { waitfor(); }

    // The wait between passes, which a stop request cuts short.
    void Relax(int milliseconds) { relax(milliseconds); }

protected:
    void execute() override;

private:
    Scheduler& m_scheduler;
};

// Runs from Start() to Stop(), which are called on the main thread while
// the plugin table cannot change.
class Scheduler {
public:
    // Marks its passes on `heartbeat`, for the service's watchdog.
    Scheduler(PluginTable& plugins, WorkerStarter& workers, MemoryWatch& memory, CoreMessages& messages,
              QueueWarning& queue, zq::events::Heartbeat& heartbeat);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Throws when no thread can be made.
    void Start();
    // Ends the thread; the pass under way finishes first.
    void Stop();

    // The thread's body: until `thread` is asked to stop.
    void Run(SchedulerThread& thread);

private:
    void StartAsyncReaders();

    PluginTable& m_plugins;
    WorkerStarter& m_workers;
    MemoryWatch& m_memory;
    CoreMessages& m_messages;
    QueueWarning& m_queue;
    zq::events::Heartbeat& m_heartbeat;
    std::unique_ptr<SchedulerThread> m_thread;
};

#endif
