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

thread::thread(bool autofree) : m_autofree(autofree), m_relax(false, false) {}

thread::~thread() = default;

void thread::start()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_autofree)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const bool autofree = m_autofree;
    m_running = true;
    if (!autofree)
        m_started = true;
    // The handle goes to a local first: an autofree thread may already have
    // deleted this object by the time pthread_create() returns.
    pthread_t handle{};
    const int error = pthread_create(&handle, &attr, &thread::run, this);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        m_running = false;
        m_started = false;
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    if (!autofree)
        m_handle = handle;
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
    // The running/finished flags are not used here: between the thread
    // clearing one and setting the other both read false, and skipping the
    // join then would let the owner delete an object still in use.
    if (m_autofree || !m_started || m_joined)
        return;
    pthread_join(m_handle, nullptr);
    m_joined = true;
}

}  // namespace pt
