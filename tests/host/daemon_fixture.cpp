#include "daemon_fixture.h"

#include "daemon_process.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Our children; the daemon becomes one when its parents exit, because this
// process is a subreaper.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (long pid = 0; in >> pid;)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

}  // namespace

void DaemonTest::SetUp()
{
    if (!receiver.Bound())
        GTEST_SKIP() << receiver.Error();
    if (const pid_t other = LiveDaemon())
        GTEST_SKIP() << "another daemon runs on this machine, pid " << other;
    // Left by a daemon that was killed; it would make ours report 1.
    std::filesystem::remove(kDaemonPidFile);
    ASSERT_TRUE(stage.Ready());
    // Orphans of ours come to us, so the daemon can be reaped and its
    // exit status read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void DaemonTest::TearDown()
{
    // Whatever of ours still runs is a daemon this test started.
    for (pid_t child : Children()) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        if (PidInFile() == child)
            std::filesystem::remove(kDaemonPidFile);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::optional<SyslogMessage> DaemonTest::Logged(pid_t pid, const std::string& text)
{
    return receiver.WaitFor([&](const SyslogMessage& m) { return m.pid == pid && m.text == text; });
}
