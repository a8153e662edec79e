// Which libraries of the load list the service must not load itself.
#ifndef CORE_UNSAFE_LIBRARIES_H
#define CORE_UNSAFE_LIBRARIES_H

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace zq {
namespace core {

// The paths whose library crashed or stalled the loader when tried in a
// child process. Verdicts come from the cache file `cacheName` where it knows
// the file; the others are tried, `limit` each, and the cache is rewritten
// when its verdicts changed, with the libraries of `paths` only. A stall is
// not kept: it may have been a busy machine, so the library is tried again
// at the next start. Where no child can be started, no path is refused.
// Each refusal is logged as a warning with its reason.
std::set<std::string> LibrariesUnsafeToLoad(const std::vector<std::string>& paths, const char* cacheName,
                                            std::chrono::milliseconds limit);

}  // namespace core
}  // namespace zq

#endif
