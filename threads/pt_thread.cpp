#include "pt_thread.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace pt {

void psleep(unsigned milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

pthread_t pthrself() { return pthread_self(); }

bool pthrequal(pthread_t id) { return pthread_equal(id, pthread_self()) != 0; }

thread::thread(bool autofree) : m_autofree(autofree), m_relax(0) {}

thread::~thread() = default;

void thread::start()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_autofree)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    m_running = true;
    const int error = pthread_create(&m_handle, &attr, &thread::run, this);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        m_running = false;
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
}

void* thread::run(void* self)
{
    auto* t = static_cast<thread*>(self);
    t->m_id = pthread_self();
    t->execute();
    t->cleanup();
    if (t->m_autofree) {
        delete t;
        return nullptr;
    }
    t->m_running = false;
    t->m_finished = true;
    return nullptr;
}

void thread::signal()
{
    if (!m_signaled.exchange(true))
        m_relax.post();
}

bool thread::relax(int msecs)
{
    m_relax.wait(msecs);
    return get_signaled();
}

void thread::waitfor()
{
    if (m_autofree || m_joined || (!m_running.load() && !m_finished.load()))
        return;
    pthread_join(m_handle, nullptr);
    m_joined = true;
}

}  // namespace pt
