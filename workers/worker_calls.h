// The worker calls of one plugin, shared between its record in the plugin
// table and the threads that run them, so that it outlives either.
#ifndef WORKERS_WORKER_CALLS_H
#define WORKERS_WORKER_CALLS_H

#include <atomic>

// A call is counted from its reservation, made under the plugin table lock
// while the plugin is open, until its thread is gone: the library is
// released only once nothing is counted, so no call is ever about to start
// or still running in unmapped code. A call whose plugin was closed before
// its thread got going does not start at all.
class WorkerCalls {
public:
    // `all` counts the calls of every plugin, for the owner of the core.
    explicit WorkerCalls(std::atomic<int>& all) : m_all(all) {}
    WorkerCalls(const WorkerCalls&) = delete;
    WorkerCalls& operator=(const WorkerCalls&) = delete;

    // Under the table lock, shared or exclusive, or where the plugin cannot
    // be closed meanwhile (while it loads, while the scheduler runs): false
    // once closed.
    bool Reserve();
    // A call that has ended, or a reservation that will not run.
    void Release();
    // Under the table lock held exclusively, right before the plugin's Close.
    void Close() { m_closed = true; }
    bool Closed() const { return m_closed.load(); }
    int Running() const { return m_running.load(); }

private:
    std::atomic<int>& m_all;
    std::atomic<int> m_running{0};
    std::atomic<bool> m_closed{false};
};

#endif
