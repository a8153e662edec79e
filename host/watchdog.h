// The service manager's watchdog. While the manager asks for keep-alive
// messages, the daemon's main thread checks the core every half interval
// and sends one only while the core makes progress, so a core whose event
// handler or scheduler is stuck for a whole interval is restarted. Without a
// service manager, or without a watchdog in its unit, it does nothing.
#ifndef HOST_WATCHDOG_H
#define HOST_WATCHDOG_H

#include <chrono>
#include <sys/time.h>

class dvrcore;

class Watchdog {
public:
    // The manager's request, which names the process that it started: to be
    // read there, before the daemon forks. It is then taken out of the
    // environment, so that plugins do not inherit it.
    static Watchdog FromEnvironment();

    bool Enabled() const { return m_interval.count() > 0; }
    // How long the main thread may wait before the next Check.
    timeval CheckPeriod() const;
    // The core to check, once it runs.
    void Watch(dvrcore& core) { m_core = &core; }
    // Sends a keep-alive while the core makes progress; otherwise logs why
    // not, once for each stall.
    void Check();

private:
    dvrcore* m_core = nullptr;
    std::chrono::microseconds m_interval{0};
    bool m_stalled = false;
};

#endif
