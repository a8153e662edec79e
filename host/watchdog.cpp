#include "host/watchdog.h"

#include "core/dvrcore.h"

#include <wx/log.h>

#include <systemd/sd-daemon.h>

Watchdog Watchdog::FromEnvironment()
{
    Watchdog watchdog;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(1, &usec) > 0)
        watchdog.m_interval = std::chrono::microseconds(usec);
    return watchdog;
}

timeval Watchdog::CheckPeriod() const
{
    const auto half = m_interval / 2;
    timeval period;
    period.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(half).count();
    period.tv_usec = (half - std::chrono::seconds(period.tv_sec)).count();
    return period;
}

void Watchdog::Check()
{
    if (m_core == nullptr)
        return;
    // A thread counts as stuck once it has made no progress for a whole
    // interval; the manager acts half an interval later, when the last
    // keep-alive is an interval old.
    const std::string why = m_core->Stalled(m_interval);
    if (why.empty()) {
        if (m_stalled)
            wxLogMessage("Watchdog: the core makes progress again.");
        m_stalled = false;
        sd_notify(0, "WATCHDOG=1");
        return;
    }
    if (!m_stalled)
        wxLogError("Watchdog: %s; keep-alive messages withheld.", why);
    m_stalled = true;
}
