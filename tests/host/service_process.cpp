/*
 * Runs a program as a child process whose standard streams are pipes, and collects what it writes.
 * The constructor maps the child's pipe ends onto its stdin, stdout and stderr, resets its signal
 * state and spawns it. The parent keeps the stdin write end and both read ends. Pump is the only
 * reader: it appends whatever is ready to m_out or m_err. WaitFor and Wait drive Pump until some
 * text appears, both streams end or a deadline passes. Wait and the destructor both reap the
 * child; Wait clears m_pid so the destructor skips a child already reaped.
 */
#include "service_process.h"

#include "support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Keeps each inherited entry whose key, '=' included, starts no override, then appends every
// override; e.g. inherited HOME=/root with override HOME=/tmp/h gives only HOME=/tmp/h. An entry
// without '=' gets an empty key, which matches any override, so it is dropped whenever overrides
// exist.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string current(*entry);
        const std::string key = current.substr(0, current.find('=') + 1);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
            [&](const std::string& o) { return o.compare(0, key.size(), key) == 0; });
        if (!replaced)
            merged.push_back(current);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// The pointers point into `texts`, which must stay alive and unresized until the spawn; the
// trailing null ends the list as posix_spawn requires.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Resetting to -1 makes repeated calls harmless and lets poll skip the slot, since poll ignores
// negative descriptors.
void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}

ServiceProcess::ServiceProcess(const std::string& exe, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& cwd)
{
    // All ends are close-on-exec. dup2 gives the child its standard descriptors without that flag,
    // while the child's copies of the originals close at exec. The child therefore holds no write
    // end of its own stdin, which would keep it from ever seeing end of input.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]); close(in[1]);
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // Default dispositions and an empty mask, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args = argv;
    std::vector<std::string> environment = MergedEnvironment(env);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(environment);
    pid_t pid = -1;
    // On failure m_pid stays -1 and Started() is false; the pipes are kept anyway, so Pump sees
    // them end.
    if (posix_spawn(&pid, exe.c_str(), &actions, &attributes, argp.data(), envp.data()) == 0)
        m_pid = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    // The parent drops the child's ends, so end of file arrives on out and err once every writer
    // in the child has exited.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_outFd = out[0];
    m_errFd = err[0];
}

ServiceProcess::~ServiceProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CloseFd(m_in);
    CloseFd(m_outFd);
    CloseFd(m_errFd);
}

bool ServiceProcess::Pump(std::chrono::steady_clock::time_point until)
{
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (m_outFd < 0 && m_errFd < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    // A timeout or poll error counts as "not yet ended"; callers compare the clock to their
    // deadline.
    if (ready <= 0)
        return true;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0)
            continue;
        int& fd = i == 0 ? m_outFd : m_errFd;
        // One read per ready stream per call. A hang-up also sets revents, and then the read
        // returns 0.
        const ssize_t size = read(fd, buffer, sizeof(buffer));
        // Data is appended. End of file, or any error but EINTR, closes that stream for good;
        // EINTR leaves it open for the next call.
        if (size > 0)
            (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(size));
        else if (size == 0 || errno != EINTR)
            CloseFd(fd);
    }
    return true;
}

bool ServiceProcess::WaitFor(const std::string& stream, const std::string& text, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `stream` refers to m_out or m_err, so text already buffered returns true without waiting,
    // and each Pump's appends are seen.
    while (stream.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || !Pump(deadline))
            return false;
    }
    return true;
}

bool ServiceProcess::WaitForOutput(const std::string& text, std::chrono::seconds timeout)
{
    return WaitFor(m_out, text, timeout);
}

bool ServiceProcess::WaitForError(const std::string& text, std::chrono::seconds timeout)
{
    return WaitFor(m_err, text, timeout);
}

void ServiceProcess::CloseInput()
{
    CloseFd(m_in);
}

int ServiceProcess::Wait(std::chrono::seconds timeout)
{
    if (m_pid <= 0)
        return -1;
    // Closing input comes first because the foreground service stops at end of input; a child
    // still waiting on stdin would otherwise run out the timeout.
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Draining both pipes until they end keeps the child from blocking on a full pipe while it
    // shuts down.
    while (std::chrono::steady_clock::now() < deadline && Pump(deadline)) {
    }
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    int status = 0;
    // The non-blocking waitpid is tried within what is left of the same deadline, clamped at zero;
    // a child still running then is killed and reaped.
    if (!Eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::max(left, milliseconds(0)))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return -1;
    }
    // Cleared so the destructor does not signal a PID already reaped.
    m_pid = -1;
    // Death by signal reports -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
