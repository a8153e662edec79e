#include "host/directory_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zq {
namespace host {

DirectoryLock::~DirectoryLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool DirectoryLock::Take(const std::string& directory)
{
    // Not inherited by programs a plugin starts: one that outlived the
    // service would keep the directory locked.
    m_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        return true;
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const bool heldElsewhere = errno == EWOULDBLOCK;
    close(m_fd);
    m_fd = -1;
    return !heldElsewhere;
}

}  // namespace host
}  // namespace zq
