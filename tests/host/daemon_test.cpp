// The service as a daemon: the real binary forks, reports back, writes its
// PID file and logs to the system log until a stop signal arrives.
#include "daemon_fixture.h"
#include "daemon_process.h"
#include "core/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

const int daemonInfo = LOG_DAEMON | LOG_INFO;

class StopSignalTest : public DaemonTest, public testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, EndsTheDaemon)
{
    const int signal = GetParam();
    auto starter = stage.Run({});
    ASSERT_EQ(starter->Wait(), 0) << starter->Err();

    const pid_t daemon = PidInFile();
    ASSERT_GT(daemon, 0) << "no PID file while the daemon runs";
    const auto started =
        Logged(daemon, std::string("Successfully started version ") + zq::GetVersion());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->priority, daemonInfo);
    EXPECT_EQ(started->identity, "varidaroza");

    ASSERT_EQ(kill(daemon, signal), 0);
    EXPECT_EQ(Reap(daemon), 0);

    std::ostringstream received;
    received << "Received signal " << signal << ", Exiting...";
    const auto exiting = Logged(daemon, received.str());
    const auto done = Logged(daemon, "Done");
    ASSERT_TRUE(exiting);
    ASSERT_TRUE(done);
    EXPECT_EQ(exiting->priority, daemonInfo);
    EXPECT_EQ(done->priority, daemonInfo);

    std::vector<std::string> texts;
    for (const auto& m : receiver.Messages()) {
        if (m.pid == daemon)
            texts.push_back(m.text);
    }
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    EXPECT_LT(at(received.str()), at("Done"));
    EXPECT_FALSE(std::filesystem::exists(kDaemonPidFile));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const testing::TestParamInfo<int>& param) {
                             return std::string(sigabbrev_np(param.param));
                         });

// The starting process's instance lock is gone once it exits; the PID file
// still keeps a second service out, in either mode, and stays the first's.
TEST_F(DaemonTest, SecondStartIsRefusedWhileTheDaemonRuns)
{
    auto starter = stage.Run({});
    ASSERT_EQ(starter->Wait(), 0) << starter->Err();
    const pid_t daemon = PidInFile();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(Logged(daemon, std::string("Successfully started version ") + zq::GetVersion()));

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-d"}}) {
        auto second = stage.Run(args);
        EXPECT_NE(second->Wait(), 0);
        EXPECT_NE(second->Err().find("raVezeva is already running.  Stop raVezeva first."), std::string::npos)
            << second->Err();
        EXPECT_EQ(second->Out().find("starting the core"), std::string::npos) << second->Out();
    }
    EXPECT_EQ(kill(daemon, 0), 0) << "the first daemon must keep running";
    EXPECT_EQ(PidInFile(), daemon);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(Reap(daemon), 0);
    EXPECT_FALSE(std::filesystem::exists(kDaemonPidFile));
}

// Only the first status reaches the starting process; the daemon runs on.
// What stands in the PID file's place is not the daemon's, so it stays: here
// a dangling link, which libdaemon cannot read as a PID file nor create a
// file through, and which the removal at the stop would delete.
TEST_F(DaemonTest, PidFileInTheWayIsReportedAndTheDaemonRunsOn)
{
    const std::filesystem::path target = stage.Root() / "absent" / "varidaroza.pid";
    std::filesystem::create_symlink(target, kDaemonPidFile);
    auto starter = stage.Run({});
    EXPECT_EQ(starter->Wait(), 1);
    EXPECT_NE(starter->Err().find("Daemon returned 1"), std::string::npos) << starter->Err();

    const auto failed = receiver.WaitFor([](const SyslogMessage& m) {
        return m.identity == "varidaroza" && m.text.rfind("Could not create PID file", 0) == 0;
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->priority, LOG_DAEMON | LOG_ERR);
    const pid_t daemon = static_cast<pid_t>(failed->pid);
    ASSERT_TRUE(Logged(daemon, std::string("Successfully started version ") + zq::GetVersion()));

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(Reap(daemon), 0);
    EXPECT_TRUE(Logged(daemon, "Done"));
    // Not the daemon's file, so not the daemon's to remove.
    const auto left = std::filesystem::symlink_status(kDaemonPidFile);
    EXPECT_TRUE(std::filesystem::is_symlink(left)) << "the link in the PID file's place was removed";
    std::filesystem::remove(kDaemonPidFile);
}

}
