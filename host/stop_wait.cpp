/*
 * Blocks the main thread in select on the signal pipe and optionally standard input until a stop
 * signal, a key or input end, or a failure; an enabled watchdog makes select time out every half
 * interval for a check.
 */
#include "host/stop_wait.h"

#include "host/watchdog.h"

#include <wx/log.h>

#include <libdaemon/dsignal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/select.h>
#include <unistd.h>

namespace zq {
namespace host {

void WaitForStop(int signalFd, bool (*stops)(int signal), bool watchInput, Watchdog* watchdog)
{
    // A descriptor at or above FD_SETSIZE cannot go in an fd_set, so it counts as no signal pipe.
    const bool signals = signalFd >= 0 && signalFd < FD_SETSIZE;
    if (!signals && !watchInput) {
        // Signal registration failed: nothing to wait on.
        errno = EBADF;
        wxLogSysError("select() failed.");
        return;
    }
    fd_set watched;
    FD_ZERO(&watched);
    if (signals)
        FD_SET(signalFd, &watched);
    if (watchInput)
        FD_SET(STDIN_FILENO, &watched);
    const int highest = std::max(signals ? signalFd : -1, watchInput ? STDIN_FILENO : -1);
    for (;;) {
        fd_set ready = watched;
        timeval period = watchdog ? watchdog->CheckPeriod() : timeval{};
        const bool checking = watchdog && watchdog->Enabled();
        const int readyCount = select(highest + 1, &ready, nullptr, nullptr, checking ? &period : nullptr);
        if (readyCount == 0) {
            // Zero comes back only after a timeout, which is passed only when checking, so
            // watchdog is non-null here.
            watchdog->Check();
            continue;
        }
        if (readyCount < 0) {
            if (errno == EINTR)
                continue;
            wxLogSysError("select() failed.");
            return;
        }
        // Input is looked at first: when a key and a signal are ready together, the key ends the
        // wait.
        if (watchInput && FD_ISSET(STDIN_FILENO, &ready)) {
            // A key (in line mode, after Enter) or the end of input.
            std::getchar();
            return;
        }
        if (!signals || !FD_ISSET(signalFd, &ready))
            continue;
        const int sig = daemon_signal_next();
        if (sig <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        if (stops(sig)) {
            wxLogMessage("Received signal %i, Exiting...", sig);
            return;
        }
        wxLogWarning("Received signal %i but did nothing with it.", sig);
    }
}

}  // namespace host
}  // namespace zq
