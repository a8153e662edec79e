#include "core/library_trial.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zq {
namespace core {

namespace {

// Holds the number of the process that started the trial: the variable alone,
// inherited or set by hand, turns no program into a trial.
const char kTrialVariable[] = "VARIDAROZA_PLUGIN_TRIAL";
// The child's end of the pipe that carries its reports, one byte each.
const int kReportFd = 3;
const char kReady = 'r';
const char kLoaderReturned = 'l';
// Starting the child is no library's doing, and a sanitizer build starts
// slowly: it has a limit of its own.
const std::chrono::milliseconds kStartLimit = std::chrono::seconds(10);

void Report(char report)
{
    if (write(kReportFd, &report, 1) != 1)
        _exit(1);
}

// In the child, before the program's main: loads each library named on the
// command line, reports after each, and ends without running the program.
__attribute__((constructor)) void TryLibrariesIfAsked(int argc, char** argv, char** envp)
{
    const size_t nameLength = sizeof(kTrialVariable) - 1;
    const char* parent = nullptr;
    for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, kTrialVariable, nameLength) == 0 && (*entry)[nameLength] == '=')
            parent = *entry + nameLength + 1;
    }
    if (parent == nullptr || std::to_string(getppid()) != parent)
        return;
    unsetenv(kTrialVariable);  // a program a plugin starts is no trial
    const struct rlimit noCoreFile = {0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);  // a crash here is the expected kind of answer
    Report(kReady);
    for (int n = 1; n < argc; ++n) {
        dlopen(argv[n], RTLD_NOW | RTLD_LOCAL);  // the flags wxDL_VERBATIM gives
        Report(kLoaderReturned);
    }
    _exit(0);
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> ChildEnvironment()
{
    const std::string setting = std::string(kTrialVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, setting.c_str(), setting.size()) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(setting + std::to_string(getpid()));
    return environment;
}

// One child trying a list of libraries; killed and reaped when it goes.
class TrialChild {
public:
    TrialChild(const std::vector<std::string>& paths, size_t from)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_reports = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // What a library prints while it loads here, it prints again when the
        // service loads it.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
        // Nothing else of the service's: no lock, socket or file held twice.
        posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
        std::vector<std::string> arguments{"/proc/self/exe"};
        arguments.insert(arguments.end(), paths.begin() + static_cast<std::ptrdiff_t>(from), paths.end());
        std::vector<std::string> environment = ChildEnvironment();
        // A process group of its own, so that whatever a library starts
        // while it loads there goes with the child.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, Pointers(arguments).data(),
                                        Pointers(environment).data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned == 0)
            m_pid = pid;
        char report = 0;
        m_started = m_pid > 0 && Listen(kStartLimit, report) == Heard::Report && report == kReady;
    }

    ~TrialChild()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (m_reports >= 0)
            close(m_reports);
    }

    TrialChild(const TrialChild&) = delete;
    TrialChild& operator=(const TrialChild&) = delete;

    bool Started() const { return m_started; }

    enum class Heard { Report, Ended, Silence };
    // Waits up to `limit` for the child's next report.
    Heard Listen(std::chrono::milliseconds limit, char& report)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd reports{m_reports, POLLIN, 0};
            const int polled = poll(&reports, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (polled == 0)
                return Heard::Silence;
            const ssize_t size = polled < 0 ? -1 : read(m_reports, &report, 1);
            if (size == 1)
                return Heard::Report;
            if (size == 0 || errno != EINTR)
                return Heard::Ended;
        }
    }

private:
    pid_t m_pid = -1;
    int m_reports = -1;
    bool m_started = false;
};

}  // namespace

std::vector<TrialResult> TryLibraries(const std::vector<std::string>& paths, std::chrono::milliseconds limit)
{
    std::vector<TrialResult> results(paths.size(), TrialResult::Untried);
    size_t next = 0;
    while (next < paths.size()) {
        TrialChild child(paths, next);
        if (!child.Started())
            break;
        const size_t first = next;
        char report = 0;
        auto heard = TrialChild::Heard::Report;
        while (next < paths.size() && (heard = child.Listen(limit, report)) == TrialChild::Heard::Report &&
               report == kLoaderReturned)
            results[next++] = TrialResult::Returned;
        if (next < paths.size() && next == first)
            results[next++] = heard == TrialChild::Heard::Silence ? TrialResult::TimedOut : TrialResult::Crashed;
    }
    return results;
}

}  // namespace core
}  // namespace zq
