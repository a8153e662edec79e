/*
 * Keeps the verdicts of plugin trials in a text file: a header line, then one line per library
 * with the seven numbers of its stat identity and the word safe or crashes. ReadTrialCache loads
 * the file through ReadWhole, which accepts only a regular file of at most kLargestCache bytes. It
 * then checks the header and parses every line with ParseEntry, and any bad line empties the whole
 * result. IdentifyLibrary builds the same identity from stat, so a cached entry matches only while
 * the library file is unchanged. WriteTrialCache prints the same form through WriteFileProtected.
 */
#include "core/trial_cache.h"

#include "scheduler/protected_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <sstream>
#include <vector>

namespace zq {
namespace core {

namespace {

// The form's name and version: a cache of another form is rebuilt.
const char kHeader[] = "varidaroza plugin trials 1";
// These are the only two words ParseEntry accepts in the last field, and the only two
// WriteTrialCache writes from the bool.
const std::string kSafe = "safe";
const std::string kCrashes = "crashes";
// Some 60 bytes a library: room for thousands of plugins.
const off_t kLargestCache = 1 << 20;

// Returns true only when the whole file was read. On false, content may hold part of a read, which
// ReadTrialCache drops by returning no verdicts.
bool ReadWhole(const char* name, std::string& content)
{
    // Not waiting, should a pipe stand in the file's place.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    // fstat on the open descriptor checks the file actually being read, not whatever the name
    // leads to later. A directory, pipe or device fails S_ISREG and is never read.
    bool whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kLargestCache;
    char buffer[4096];
    while (whole) {
        const ssize_t size = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is simply tried again.
        if (size < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is the end of the file and leaves whole true. Any other failure makes
        // it false.
        if (size <= 0) {
            whole = size == 0;
            break;
        }
        content.append(buffer, static_cast<size_t>(size));
        // A file that grows while it is read is no cache the service wrote.
        whole = content.size() <= static_cast<size_t>(kLargestCache);
    }
    // The descriptor is closed on every path that opened it.
    close(fd);
    return whole;
}

// The field must be consumed to its end. "12x" stops at x and fails. "-1" fails for the unsigned
// fields, and a value beyond the type's range fails with result_out_of_range.
template <typename Number>
bool ParseNumber(const std::string& text, Number& number)
{
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, number);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

// Fields are split on any whitespace. The order matches WriteTrialCache's fprintf: device, inode,
// size, modified seconds and nanoseconds, changed seconds and nanoseconds, then the verdict.
bool ParseEntry(const std::string& line, LibraryIdentity& identity, bool& safe)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    if (fields.size() != 8 || (fields[7] != kSafe && fields[7] != kCrashes))
        return false;
    safe = fields[7] == kSafe;
    return ParseNumber(fields[0], identity.device) && ParseNumber(fields[1], identity.inode) &&
           ParseNumber(fields[2], identity.size) && ParseNumber(fields[3], identity.modifiedSeconds) &&
           ParseNumber(fields[4], identity.modifiedNanoseconds) && ParseNumber(fields[5], identity.changedSeconds) &&
           ParseNumber(fields[6], identity.changedNanoseconds);
}

}  // namespace

// stat follows symbolic links, so the identity is that of the file the link leads to.
bool IdentifyLibrary(const std::string& path, LibraryIdentity& identity)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedSeconds = status.st_mtim.tv_sec;
    identity.modifiedNanoseconds = status.st_mtim.tv_nsec;
    identity.changedSeconds = status.st_ctim.tv_sec;
    identity.changedNanoseconds = status.st_ctim.tv_nsec;
    return true;
}

TrialVerdicts ReadTrialCache(const char* name)
{
    std::string content;
    if (!ReadWhole(name, content))
        return {};
    std::istringstream lines(content);
    std::string line;
    // An empty file fails getline, and a header of another form fails the comparison. Both give no
    // verdicts.
    if (!std::getline(lines, line) || line != kHeader)
        return {};
    TrialVerdicts verdicts;
    while (std::getline(lines, line)) {
        LibraryIdentity identity;
        bool safe = false;
        // One bad line, including a blank one, rejects every verdict, not just that line.
        if (!ParseEntry(line, identity, safe))
            return {};
        // If an identity appears twice, the later line wins.
        verdicts[identity] = safe;
    }
    return verdicts;
}

bool WriteTrialCache(const char* name, const TrialVerdicts& verdicts)
{
    return WriteFileProtected(name, [&verdicts](FILE* file) {
        // fprintf returns a negative value on failure. Once written is false, the && skips every
        // later fprintf.
        bool written = std::fprintf(file, "%s\n", kHeader) > 0;
        for (const auto& verdict : verdicts) {
            const LibraryIdentity& identity = verdict.first;
            written = written && std::fprintf(file, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64
                                                    " %" PRId64 " %" PRId64 " %s\n",
                                              identity.device, identity.inode, identity.size,
                                              identity.modifiedSeconds, identity.modifiedNanoseconds,
                                              identity.changedSeconds, identity.changedNanoseconds,
                                              (verdict.second ? kSafe : kCrashes).c_str()) > 0;
        }
        return written;
    });
}

}  // namespace core
}  // namespace zq
