/*
 * Counts this process's threads and maps its open descriptors to their link targets by listing the
 * numeric entries of /proc/self/task and /proc/self/fd. Both go through ForEachNumber, which calls
 * a visitor once per number and skips the descriptor the listing itself holds. A directory that
 * cannot be opened gives zero threads or an empty map.
 */
#include "process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The numeric entries of a directory of /proc, but for the descriptor that
// lists it.
template <typename Visit>
void ForEachNumber(const char* directory, Visit visit)
{
    DIR* listing = opendir(directory);
    if (listing == nullptr)
        return;
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        // The end-pointer check leaves out ".", ".." and any name that is not wholly digits.
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number != own)
            visit(static_cast<int>(number));
    }
    closedir(listing);
}

}  // namespace

size_t ThreadCount()
{
    size_t threads = 0;
    ForEachNumber("/proc/self/task", [&threads](int) { ++threads; });
    return threads;
}

std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> descriptors;
    ForEachNumber("/proc/self/fd", [&descriptors](int fd) {
        char target[512];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminating NUL, so the string is built from the returned length, and
        // targets longer than 511 bytes are cut short.
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        // "?" stands for a link that could not be read, such as a descriptor closed between the
        // listing and this call.
        descriptors[fd] = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
    });
    return descriptors;
}
