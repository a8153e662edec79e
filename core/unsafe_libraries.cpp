/*
 * Decides which plugin libraries must not be loaded in the service's process. Each path is
 * identified with stat and looked up in the trial cache, and only libraries the cache doesn't know
 * are tried in child processes through TryLibraries. The verdicts map is rebuilt from the current
 * paths only, so entries for libraries no longer listed drop out when the cache is rewritten. Only
 * Returned and Crashed results become verdicts.
 */
#include "core/unsafe_libraries.h"

#include "core/library_trial.h"
#include "core/trial_cache.h"

#include <wx/log.h>

namespace zq {
namespace core {

namespace {

// rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is kept.
// "/a/b.so" gives "b.so", "b.so" stays "b.so".
wxString FileName(const std::string& path)
{
    return wxString(path.substr(path.rfind('/') + 1).c_str(), *wxConvFileName);
}

// The status report says only "not loaded"; the operator hears why here.
void WarnCrashed(const std::string& path)
{
    wxLogWarning("plugin %s ended the process that tried to load it; not loaded until the file changes",
                 FileName(path));
}

}  // namespace

std::set<std::string> LibrariesUnsafeToLoad(const std::vector<std::string>& paths, const char* cacheName,
                                            std::chrono::milliseconds limit)
{
    const TrialVerdicts cached = ReadTrialCache(cacheName);
    TrialVerdicts verdicts;
    std::set<std::string> unsafe;
    std::vector<std::string> untried;
    std::vector<LibraryIdentity> untriedIdentities;
    for (const auto& path : paths) {
        LibraryIdentity identity;
        if (!IdentifyLibrary(path, identity))
            continue;  // gone: the loader will say so
        const auto known = cached.find(identity);
        if (known == cached.end()) {
            untried.push_back(path);
            untriedIdentities.push_back(identity);
            continue;
        }
        // Copying the cached entry keeps it in the cache when the cache is rewritten.
        verdicts.insert(*known);
        if (!known->second) {
            unsafe.insert(path);
            WarnCrashed(path);
        }
    }

    const std::vector<TrialResult> results = TryLibraries(untried, limit);
    // results is read by index alongside untried and untriedIdentities. Any result other than the
    // four named here neither refuses the path nor records a verdict.
    for (size_t n = 0; n < untried.size(); ++n) {
        if (results[n] == TrialResult::Returned || results[n] == TrialResult::Crashed)
            verdicts[untriedIdentities[n]] = results[n] == TrialResult::Returned;
        if (results[n] == TrialResult::Crashed || results[n] == TrialResult::TimedOut)
            unsafe.insert(untried[n]);
        if (results[n] == TrialResult::Crashed)
            WarnCrashed(untried[n]);
        if (results[n] == TrialResult::TimedOut)
            wxLogWarning("plugin %s did not finish loading within %d ms in a trial process; not loaded this time",
                         FileName(untried[n]), static_cast<int>(limit.count()));
    }
    // With every path cached and none removed, the maps are equal and nothing is written. A failed
    // write goes unchecked.
    if (verdicts != cached)
        WriteTrialCache(cacheName, verdicts);
    return unsafe;
}

}  // namespace core
}  // namespace zq
