#include "workers/worker_calls.h"

bool WorkerCalls::Reserve()
{
    if (m_closed.load())
        return false;
    ++m_all;
    ++m_running;
    return true;
}

void WorkerCalls::Release()
{
    // The core-wide count first: whoever sees this plugin's count reach 0
    // must find the call gone from the core's count too.
    --m_all;
    --m_running;
}
