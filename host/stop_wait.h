// The main thread's wait while the core runs.
#ifndef HOST_STOP_WAIT_H
#define HOST_STOP_WAIT_H

class Watchdog;

namespace zq {
namespace host {

// Waits on libdaemon's signal pipe, and with `watchInput` on standard input,
// until a signal for which `stops` is true arrives, a key is pressed or input
// ends, or waiting becomes impossible (then logged); either way the caller
// stops the core. Any other signal on the pipe is logged and the wait goes
// on; so does a wait interrupted by a signal, which is no key press. With a
// `watchdog` that the service manager enabled, it is checked every period.
void WaitForStop(int signalFd, bool (*stops)(int signal), bool watchInput, Watchdog* watchdog = nullptr);

}  // namespace host
}  // namespace zq

#endif
