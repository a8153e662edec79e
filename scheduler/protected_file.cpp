#include "scheduler/protected_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zq {
namespace core {

namespace {

const int kMostLinks = 40;  // as the system's own path lookup allows

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The end of a chain of symbolic links starting at `name`; `name` itself
// when it is no link, or when the chain cannot be followed to its end.
std::string FollowLinks(const std::string& name)
{
    std::string path = name;
    for (int hops = 0; hops < kMostLinks; ++hops) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::vector<char> target(PATH_MAX);
        const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            return name;
        const std::string next(target.data(), static_cast<size_t>(length));
        path = next[0] == '/' ? next : DirectoryOf(path) + "/" + next;
    }
    return name;
}

// Which file a save replaces. A link is an administrator's way of keeping the
// file elsewhere, so the file it leads to is replaced and the link kept;
// but only a file: a link to a device, a pipe or a directory is replaced
// itself, as any other thing in the file's place.
std::string FileToReplace(const std::string& name)
{
    const std::string target = FollowLinks(name);
    struct stat status {};
    if (target == name || (stat(target.c_str(), &status) == 0 ? S_ISREG(status.st_mode) : errno == ENOENT))
        return target;
    return name;
}

// A new file beside `path` for the whole content, with the mode of the file
// it is to replace and, where permitted, its owner; -1 when the directory
// takes no new file.
int MakeTemporary(const std::string& path, std::string& temporary)
{
    temporary = path + ".tmp." + std::to_string(getpid());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(temporary.c_str(), flags, 0666);
    // Left behind by an earlier process that had this number.
    if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0)
        fd = open(temporary.c_str(), flags, 0666);
    if (fd < 0)
        return -1;
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        fchmod(fd, existing.st_mode & 07777);
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            // Not permitted: the new file is the service's own.
        }
    }
    return fd;
}

// The file itself, for writing in place: only a regular file or a new one.
// Without waiting, since a pipe in its place would wait for a reader.
int OpenInPlace(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ftruncate(fd, 0) == 0 &&
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Fills the file with every write error noticed: a full disk shows only at
// flush or close. Closes the file.
bool WriteAndClose(int fd, const std::function<bool(FILE*)>& write)
{
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    const bool written = write(file) && std::fflush(file) == 0 && std::ferror(file) == 0 && fsync(fd) == 0;
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool WriteFileProtected(const char* name, const std::function<bool(FILE*)>& write)
{
    const std::string path = FileToReplace(name);
    std::string temporary;
    const int fd = MakeTemporary(path, temporary);
    if (fd < 0) {
        // The file itself may still be writable: written in place, it is at
        // least written.
        const int inPlace = OpenInPlace(path);
        return inPlace >= 0 && WriteAndClose(inPlace, write);
    }
    if (WriteAndClose(fd, write) && std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace core
}  // namespace zq
