// One service per service directory.
#ifndef HOST_DIRECTORY_LOCK_H
#define HOST_DIRECTORY_LOCK_H

#include <string>

namespace zq {
namespace host {

// An exclusive lock on the service's own directory, held for the life of the
// process (a daemon inherits it from its starting process), whatever the
// mode and the user. The system lets go of it when the process ends, so a
// crash never leaves it behind. The directory itself is locked, not a file in
// it, so that a directory the service may not write to is guarded as well.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // False only when another process holds the lock; a directory that
    // cannot be opened is no reason to refuse a start.
    bool Take(const std::string& directory);

private:
    int m_fd = -1;
};

}  // namespace host
}  // namespace zq

#endif
