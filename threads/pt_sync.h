// Counting semaphore and auto/manual-reset trigger over POSIX primitives.
#ifndef PT_SYNC_H
#define PT_SYNC_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pt {

class semaphore {
public:
    explicit semaphore(int initvalue = 0);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void wait();
    // Waits at most msecs milliseconds; false when the time ran out.
    bool wait(int msecs);
    void post();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count;
};

// A trigger is a boolean event. Posting sets it and wakes the waiters; an
// auto-reset trigger lets exactly one wait through and clears itself, so a post
// with no waiter is remembered and several posts before a wait count as one.
// Posting a trigger that is set already costs no lock and no wake-up: a busy
// event handler is posted once per event.
class trigger {
public:
    trigger(bool autoreset, bool state);
    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;

    void wait();
    bool wait(int msecs);
    void post();
    void signal() { post(); }
    void reset();
    // As wait(), but looks for the post awake for up to `awake` first. When
    // a post is due any moment, that spares the poster its wake-up call and
    // both threads a trip through the scheduler; spinning briefly, not
    // yielding, keeps the waste small when the poster needs this very core.
    void wait_spinning(std::chrono::nanoseconds awake);

private:
    bool take();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    const bool m_autoreset;
    // Set only under m_mutex, so that no waiter can test it and then sleep
    // through the post; read, and taken by a passing wait, without it.
    std::atomic<bool> m_state;
};

}  // namespace pt

#endif
