#include "isolated_run.h"

#include "exit_status.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The child reports through a pipe, one line per message, rather than
// through its exit status, which a plugin calling exit() could forge:
// "B<call>" a call begins, "E" it ended, "R<status>" the work is done; any
// other line is the work's own.
[[noreturn]] void RunChild(const std::function<int(CallWatch&)>& work, int fd)
{
    CallWatch watch(fd);
    const int status = work(watch);
    std::fflush(nullptr);
    _exit(watch.Finish(status) ? 0 : kFailed);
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

// What the parent has heard from the child so far.
struct Progress {
    std::string unread;                // bytes short of a whole line
    std::optional<std::string> call;   // the call under way, if any
    Clock::time_point deadline;        // when that call runs out of time
    int status = -1;                   // the work's ExitStatus, once sent
    std::function<void(const std::string&)> told;

    void Take(const char* bytes, size_t size, std::chrono::milliseconds limit)
    {
        unread.append(bytes, size);
        for (size_t end; (end = unread.find('\n')) != std::string::npos; unread.erase(0, end + 1)) {
            const std::string line = unread.substr(0, end);
            if (line.empty())
                continue;
            if (line[0] == 'B') {
                call = line.substr(1);
                deadline = Clock::now() + limit;
            } else if (line[0] == 'E') {
                call.reset();
            } else if (line[0] == 'R') {
                status = std::atoi(line.c_str() + 1);
            } else if (told) {
                told(line);
            }
        }
    }

    // Milliseconds poll may wait: for ever while no call is under way.
    int Timeout() const
    {
        if (!call)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
};

// Reads the child's reports until it sent its status, ended, or let a call
// outlast the limit (true).
bool Follow(int fd, Progress& progress, std::chrono::milliseconds limit)
{
    while (progress.status < 0) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, progress.Timeout());
        if (ready == 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        char bytes[256];
        const ssize_t size = ready < 0 ? -1 : read(fd, bytes, sizeof(bytes));
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            return false;
        progress.Take(bytes, static_cast<size_t>(size), limit);
    }
    return false;
}

}  // namespace

void CallWatch::Begin(const std::string& what) { Send("B" + what + "\n"); }

void CallWatch::End() { Send("E\n"); }

bool CallWatch::Finish(int status) { return Send("R" + std::to_string(status) + "\n"); }

void CallWatch::Tell(char kind, const std::string& text)
{
    // A pipe takes up to 4096 bytes in one piece.
    const size_t kLongest = 4000;
    std::string line = kind + text.substr(0, kLongest);
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    Send(line + "\n");
}

bool CallWatch::Send(const std::string& message)
{
    // Short enough for one atomic write to a pipe.
    ssize_t written;
    while ((written = write(m_fd, message.data(), message.size())) < 0 && errno == EINTR) {
    }
    return written == static_cast<ssize_t>(message.size());
}

IsolatedRun RunIsolated(const std::function<int(CallWatch&)>& work, std::chrono::milliseconds limit,
                        const std::function<void(const std::string&)>& told)
{
    IsolatedRun run;
    // Close-on-exec, so a process the plugin starts cannot hold the pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("varidaroza-inspect: pipe");
        run.status = kFailed;
        return run;
    }
    // Whatever is buffered now would otherwise be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("varidaroza-inspect: fork");
        run.status = kFailed;
        return run;
    }
    if (child == 0) {
        close(fds[0]);
        RunChild(work, fds[1]);
    }
    close(fds[1]);
    Progress progress;
    progress.told = told;
    const bool hung = Follow(fds[0], progress, limit);
    close(fds[0]);
    if (hung) {
        kill(child, SIGKILL);
        Reap(child);
        run.status = kHung;
        run.hungIn = progress.call;
        return run;
    }
    const int status = Reap(child);
    if (progress.status >= 0) {
        run.status = progress.status;
        return run;
    }
    run.status = kCrashed;
    if (status >= 0 && WIFSIGNALED(status))
        run.ending = "crashed with signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else if (status >= 0 && WIFEXITED(status))
        run.ending = "ended the process with exit status " + std::to_string(WEXITSTATUS(status)) +
                     " before the inspection finished";
    else
        run.ending = "lost the inspecting process";
    return run;
}

void PrintEnding(const IsolatedRun& run, std::chrono::milliseconds limit)
{
    if (run.status == kHung)
        std::printf("hung: %s did not return within %g s; the service would wait for it for ever\n",
                    run.hungIn->c_str(), static_cast<double>(limit.count()) / 1000);
    else if (run.status == kCrashed)
        std::printf("%s\n", run.ending.c_str());
}
