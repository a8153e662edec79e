#include "pt_sync.h"

#include <chrono>
#include <thread>

namespace pt {

namespace {

// Tells the processor that this is a wait loop: it saves power and lets the
// core's other hardware thread run.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

semaphore::semaphore(int initvalue) : m_count(initvalue) {}

void semaphore::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

bool semaphore::wait(int msecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

void semaphore::post()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    m_cond.notify_one();
}

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state) {}

bool trigger::take()
{
    if (!m_state)
        return false;
    if (m_autoreset)
        m_state = false;
    return true;
}

void trigger::wait()
{
    // A set state is taken without the lock: a sleeping waiter can miss a
    // set, never a clear.
    if (m_autoreset ? m_state.exchange(false) : m_state.load())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return take(); });
}

void trigger::wait_spinning(std::chrono::nanoseconds awake)
{
    if (awake > std::chrono::nanoseconds::zero()) {
        // Reading the clock costs more than a turn of the loop: it is read
        // once in so many turns.
        const int kTurnsPerLook = 16;
        const auto giveUp = std::chrono::steady_clock::now() + awake;
        for (int turn = 1; !m_state.load(); ++turn) {
            if (turn % kTurnsPerLook == 0 && std::chrono::steady_clock::now() >= giveUp)
                break;
            cpu_relax();
        }
    }
    wait();
}

bool trigger::wait(int msecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return take(); });
}

void trigger::post()
{
    // Set already: the next wait goes through anyway, and every waiter that
    // was asleep has been woken by the post that set it.
    if (m_state.load())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = true;
    }
    if (m_autoreset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void trigger::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = false;
}

}  // namespace pt
