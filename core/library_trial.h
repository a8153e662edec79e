// Plugin libraries tried in a child process before the service loads them:
// a library that crashes the system loader or stalls in it (a file at full
// size but only partly written, a constructor that crashes) takes down only
// the child. The child is this same program started afresh, never a copy of
// the running process: plugins loaded earlier may run threads that hold the
// loader's locks, and a copy would wait for them forever.
#ifndef CORE_LIBRARY_TRIAL_H
#define CORE_LIBRARY_TRIAL_H

#include <chrono>
#include <string>
#include <vector>

namespace zq {
namespace core {

// Far more than any library needs to load, even from slow storage on a busy
// machine: a library stalled this long is taken as one that would hang the
// start.
const std::chrono::milliseconds kTrialLimit = std::chrono::seconds(5);

enum class TrialResult {
    Returned,  // the loader came back, with the library or with an error
    Crashed,   // the process ended while the library loaded
    TimedOut,  // the loader had not come back within the limit
    Untried,   // no child process could be started
};

// Loads the libraries in order in one child process, as the core loads them,
// and gives each one's result. Each gets `limit` to load. A library that ends
// or stalls a child is tried again first in a fresh child before it is
// blamed, since a library loaded before it may be the culprit; the rest go
// on in a new child.
std::vector<TrialResult> TryLibraries(const std::vector<std::string>& paths, std::chrono::milliseconds limit);

}  // namespace core
}  // namespace zq

#endif
