#include "isolated_run.h"

#include "exit_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child reports its result through a pipe rather than its exit status,
// which a plugin calling exit() could forge.
[[noreturn]] void RunChild(const std::function<int()>& work, int resultFd)
{
    const char result = static_cast<char>(work());
    std::fflush(nullptr);
    _exit(write(resultFd, &result, 1) == 1 ? 0 : kFailed);
}

int ReadResult(int fd)
{
    char result = 0;
    ssize_t size;
    while ((size = read(fd, &result, 1)) < 0 && errno == EINTR) {
    }
    return size == 1 ? result : -1;
}

int Reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace

int RunIsolated(const std::function<int()>& work)
{
    // Close-on-exec, so a process the plugin starts cannot hold the result open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("varidaroza-inspect: pipe");
        return kFailed;
    }
    // Whatever is buffered now would otherwise be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("varidaroza-inspect: fork");
        return kFailed;
    }
    if (child == 0) {
        close(fds[0]);
        RunChild(work, fds[1]);
    }
    close(fds[1]);
    const int result = ReadResult(fds[0]);
    close(fds[0]);
    const int status = Reap(child);
    if (result >= 0)
        return result;
    if (status >= 0 && WIFSIGNALED(status))
        std::printf("crashed with signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else if (status >= 0 && WIFEXITED(status))
        std::printf("ended the process with exit status %d before the inspection finished\n",
                    WEXITSTATUS(status));
    else
        std::printf("lost the inspecting process\n");
    return kCrashed;
}
