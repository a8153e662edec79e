// The real service's diagnostics: --verbose brings what a plugin did wrong
// into its log, and a plugin that crashes inside an entry is named before
// the process dies the default way: on standard error in the foreground, in
// the system log as a daemon.
#include "daemon_fixture.h"
#include "daemon_process.h"
#include "staged_service.h"

#include "workers/fatal_signal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <syslog.h>

namespace fs = std::filesystem;

namespace {

const char* const kOddEvent = "plugin misbehaving_event_id.so: event identifier 0, which every mask takes: the event "
                              "reaches every plugin that takes Write";
const char* const kCrash = "fatal signal SIGSEGV in plugin misbehaving_crash_in_open.so, in its Open";

void Stage(const StagedService& stage, const char* library)
{
    fs::create_directories(stage.Bin() / "plugins");
    fs::copy_file(library, stage.Bin() / "plugins" / fs::path(library).filename());
}

// The crashes these tests cause need no core dump.
void NoCoreFiles()
{
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

TEST(ServiceDiagnostics, VerboseSwitchShowsWhatAPluginDidWrong)
{
    for (const bool verbose : {false, true}) {
        StagedService stage;
        ASSERT_TRUE(stage.Ready());
        Stage(stage, EVENT_ID_PLUGIN);
        auto service = stage.Run(verbose ? std::vector<std::string>{"-d", "--verbose"} : std::vector<std::string>{"-d"});
        EXPECT_EQ(service->Wait(), 0) << service->Err();
        EXPECT_EQ(service->Err().find(kOddEvent) != std::string::npos, verbose) << service->Err();
    }
}

TEST(ServiceDiagnostics, ACrashInAnEntryNamesThePluginAndTheEntry)
{
    if (!zq::ReportFatalSignals("service_diagnostics_test"))
        GTEST_SKIP() << "a sanitizer build keeps its own handlers";
    NoCoreFiles();
    StagedService stage;
    ASSERT_TRUE(stage.Ready());
    Stage(stage, CRASH_IN_OPEN_PLUGIN);
    auto service = stage.Run({"-d"});
    EXPECT_EQ(service->Wait(), -1) << "killed by the signal";
    EXPECT_NE(service->Err().find(std::string("varidaroza: ") + kCrash + "\n"), std::string::npos) << service->Err();
}

class DaemonDiagnosticsTest : public DaemonTest {};

TEST_F(DaemonDiagnosticsTest, ACrashInAnEntryGoesToTheSystemLog)
{
    NoCoreFiles();
    Stage(stage, CRASH_IN_OPEN_PLUGIN);
    // The starting process waits in vain for the daemon's word; it is
    // killed when the test ends.
    auto starter = stage.Run({});
    const auto crashed = receiver.WaitFor([](const SyslogMessage& m) { return m.text == kCrash; });
    ASSERT_TRUE(crashed) << "not in the system log";
    EXPECT_EQ(crashed->priority, LOG_DAEMON | LOG_CRIT);
    EXPECT_EQ(crashed->identity, "varidaroza");
    EXPECT_EQ(crashed->pid, PidInFile()) << "the daemon's own line";
    EXPECT_EQ(Reap(static_cast<pid_t>(crashed->pid)), -1) << "killed by the signal";
}

}  // namespace
