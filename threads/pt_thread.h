// Threads with a stop request, a relax wait that the request cuts short, and
// an optional free-on-finish mode in which the object deletes itself.
#ifndef PT_THREAD_H
#define PT_THREAD_H

#include "pt_sync.h"

#include <atomic>
#include <pthread.h>

namespace pt {

void psleep(unsigned milliseconds);
pthread_t pthrself();
// True when id names the calling thread.
bool pthrequal(pthread_t id);

class thread {
public:
    // An autofree thread runs detached and deletes itself after cleanup();
    // nobody may touch it after start(). Otherwise the owner joins it with
    // waitfor() and deletes it.
    explicit thread(bool autofree);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Throws std::system_error when the system thread cannot be created.
    void start();
    // Asks the thread to stop and cuts its relax wait short.
    void signal();
    void waitfor();

    bool get_signaled() const { return m_signaled.load(); }
    bool get_finished() const { return m_finished.load(); }
    bool get_running() const { return m_running.load(); }
    bool get_autofree() const { return m_autofree; }
    // The POSIX id of the running thread; valid from the start of execute().
    pthread_t get_id() const { return m_id.load(); }

protected:
    virtual void execute() = 0;
    virtual void cleanup() {}
    // Sleeps up to msecs or until signal(); true when signalled.
    bool relax(int msecs);

private:
    static void* run(void* self);

    const bool m_autofree;
    pthread_t m_handle{};
    // Atomic because other threads may ask for it while run() stores it.
    std::atomic<pthread_t> m_id{};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_signaled{false};
    std::atomic<bool> m_finished{false};
    // Owner-side bookkeeping: waitfor() joins exactly when start() succeeded,
    // independent of the flags the running thread flips on its way out.
    bool m_started = false;
    bool m_joined = false;
    // Manual reset: once signalled, every later relax() returns at once.
    trigger m_relax;
};

}  // namespace pt

#endif
