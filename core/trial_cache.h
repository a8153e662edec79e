// The file that keeps what the trials of plugin libraries found, so that a
// start with no new or changed library needs no child process.
#ifndef CORE_TRIAL_CACHE_H
#define CORE_TRIAL_CACHE_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace zq {
namespace core {

// A library file as the verdicts know it. Any write to the file, or its
// replacement, changes the change time, which no user can set back.
struct LibraryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    auto Fields() const
    {
        return std::tie(device, inode, size, modifiedSeconds, modifiedNanoseconds, changedSeconds,
                        changedNanoseconds);
    }
    bool operator<(const LibraryIdentity& other) const { return Fields() < other.Fields(); }
    bool operator==(const LibraryIdentity& other) const { return Fields() == other.Fields(); }
};

// The identity of the file `path` leads to; false when it cannot be read.
bool IdentifyLibrary(const std::string& path, LibraryIdentity& identity);

// Per library: true when it is safe to load in the service's own process,
// false when loading it ended the process that tried.
using TrialVerdicts = std::map<LibraryIdentity, bool>;

// The verdicts kept in the file `name`: none when it is missing, is no
// regular file, is larger than any cache of a real service, or holds
// anything but the cache's own form. Never waits on what stands there.
TrialVerdicts ReadTrialCache(const char* name);
// Replaces the file with the verdicts, the protected way.
bool WriteTrialCache(const char* name, const TrialVerdicts& verdicts);

}  // namespace core
}  // namespace zq

#endif
