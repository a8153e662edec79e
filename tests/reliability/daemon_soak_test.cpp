// Fifty daemon runs of the real binary, stopped by each stop signal in turn:
// every start reports success, every stop ends in "Done" with the PID file
// removed, and no instance lock is left behind.
#include "daemon_process.h"
#include "staged_service.h"
#include "support/syslog_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const int kCycles = 50;
const int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

// The identifier of a process that has ended and been reaped.
pid_t DeadPid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A lock file as the service's framework writes it: its owner's PID, mode 0600.
void PlantLock(const fs::path& lock, pid_t owner)
{
    std::ofstream(lock) << owner;
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
}

class ReliabilityDaemonSoak : public testing::Test {
protected:
    void SetUp() override
    {
        if (!receiver.Bound())
            GTEST_SKIP() << receiver.Error();
        if (const pid_t other = LiveDaemon())
            GTEST_SKIP() << "another daemon runs on this machine, pid " << other;
        fs::remove(kDaemonPidFile);  // left by a daemon that was killed
        ASSERT_TRUE(stage.Ready());
        // The daemon's parents exit; as their subreaper we can reap it.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    }

    void TearDown() override
    {
        if (daemon > 0 && kill(daemon, SIGKILL) == 0) {
            waitpid(daemon, nullptr, 0);
            if (PidInFile() == daemon)
                fs::remove(kDaemonPidFile);
        }
    }

    bool Logged(pid_t pid, const std::string& prefix)
    {
        return receiver
            .WaitFor([&](const SyslogMessage& m) { return m.pid == pid && m.text.rfind(prefix, 0) == 0; })
            .has_value();
    }

    SyslogReceiver receiver;
    StagedService stage;
    pid_t daemon = 0;
};

TEST_F(ReliabilityDaemonSoak, FiftyStartsAndStopsLeaveNothingBehind)
{
    // The stage gives the service a HOME of its own beside its binary.
    const fs::path lock = stage.Bin().parent_path() / "home" / "raVezeva";
    const auto began = std::chrono::steady_clock::now();
    int cycle = 0;
    for (; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Now and then the lock file a killed service leaves: the start
        // finds its process gone, takes the lock over and removes it at exit.
        if (cycle % 5 == 4)
            PlantLock(lock, DeadPid());
        auto starter = stage.Run({});
        ASSERT_EQ(0, starter->Wait()) << starter->Err();
        daemon = PidInFile();
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(Logged(daemon, "Successfully started version "));

        ASSERT_EQ(0, kill(daemon, kStopSignals[cycle % 3]));
        EXPECT_EQ(0, Reap(daemon));
        const pid_t stopped = daemon;
        daemon = 0;
        EXPECT_TRUE(Logged(stopped, "Done"));
        EXPECT_FALSE(fs::exists(kDaemonPidFile));
        EXPECT_FALSE(fs::exists(lock));
        if (HasFailure())
            break;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("daemon soak: %d cycles in %.1f s\n", cycle, seconds);
}

}  // namespace
