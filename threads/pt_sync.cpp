#include "pt_sync.h"

#include <chrono>

namespace pt {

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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return take(); });
}

bool trigger::wait(int msecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return take(); });
}

void trigger::post()
{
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
