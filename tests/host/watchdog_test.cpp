// The daemon under a watchdog, as a service manager runs it: a private
// notification socket, a one-second interval, and the request naming the
// process that was started (the daemon forks away from it). An idle daemon
// keeps sending keep-alives; once a plugin holds the event handler, the
// daemon logs why and sends none.
#include "daemon_fixture.h"
#include "daemon_process.h"
#include "notify_receiver.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <syslog.h>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

const char* const kKeepAlive = "WATCHDOG=1";
const auto kInterval = milliseconds(1000);  // keep-alives every 500 ms

class WatchdogTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(notifications.Bound());
        fs::create_directory(stage.Bin() / "plugins");
        fs::copy_file(BLOCKING_PLUGIN, stage.Bin() / "plugins" / "blocking.so");
    }

    // Starts the daemon as the service manager would, and returns its PID.
    pid_t StartDaemon()
    {
        std::vector<std::string> environment = stage.Environment();
        environment.push_back(notifications.Variable());
        environment.push_back("WATCHDOG_USEC=" + std::to_string(kInterval.count() * 1000));
        // The manager names the process it starts.
        ServiceProcess starter("/bin/sh", {"sh", "-c", "WATCHDOG_PID=$$ exec \"$0\"", stage.Exe().string()},
                               environment, stage.Elsewhere().string());
        EXPECT_EQ(starter.Wait(), 0) << starter.Err();
        return PidInFile();
    }

    NotifyReceiver notifications{stage.Bin().parent_path()};
};

TEST_F(WatchdogTest, KeepAlivesStopWhenAPluginHoldsTheEventHandler)
{
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);

    // Idle for three intervals: a keep-alive every half interval, each from
    // the daemon itself, which the manager learns from the PID file.
    const auto idle = notifications.Receive(daemon, kKeepAlive, 6, 10 * kInterval);
    ASSERT_EQ(Count(idle, daemon, kKeepAlive), 6u);
    EXPECT_EQ(Count(idle, daemon, kKeepAlive), idle.size());

    std::ofstream(stage.Bin() / "block").put('\n');
    const auto stalled = receiver.WaitFor([&](const SyslogMessage& m) {
        return m.pid == daemon && m.text.rfind("Watchdog: ", 0) == 0;
    });
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->priority, LOG_DAEMON | LOG_ERR);
    EXPECT_EQ(stalled->text.rfind("Watchdog: event handler has made no progress for ", 0), 0u) << stalled->text;
    EXPECT_NE(stalled->text.find(" s (in plugin blocking.so's Write); keep-alive messages withheld."),
              std::string::npos)
        << stalled->text;

    // What was sent before the message; after it, nothing for two intervals.
    notifications.Drain();
    EXPECT_EQ(Count(notifications.Drain(2 * kInterval), daemon, kKeepAlive), 0u);
}

}  // namespace
