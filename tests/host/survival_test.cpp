// What operators and careless plugins really do to the service, tried on the
// real binary with real plugin libraries: stray signals, a second service in
// the same directory, closed standard streams, a process limit, records with
// parts missing, a start through a link, lenient numbers in core.xml.
#include "daemon_process.h"
#include "staged_service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kPrompt = "\npress any key to stop the core\n\n";
const char* const kAlreadyRunning = "raVezeva is already running.  Stop raVezeva first.";

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SurvivalTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stage.Ready()); }

    void AddPlugin(const char* library)
    {
        fs::create_directories(stage.Bin() / "plugins");
        fs::copy_file(library, stage.Bin() / "plugins" / fs::path(library).filename());
    }

    // What the witness plugin noted; it ends "closed\nunloaded\n" when the
    // service shut down the clean way.
    std::string Witness() const { return ReadFile(stage.Bin() / "witness.txt"); }

    // A wrapper that runs the service as "nobody" with at most `processes`
    // processes and threads of that user: root would not be held to either.
    std::vector<std::string> AsNobodyWithProcesses(int processes)
    {
        fs::permissions(stage.Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        chown(stage.Home().c_str(), 65534, 65534);
        chown(stage.Bin().c_str(), 65534, 65534);
        return {"/usr/bin/prlimit", "--nproc=" + std::to_string(processes), "--",
                "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }

    StagedService stage;
};

class StopSignalTest : public SurvivalTest, public testing::WithParamInterface<int> {};

// Ctrl-C, a kill or a closed terminal stop the foreground service as a key
// does: the plugins are closed and unloaded.
TEST_P(StopSignalTest, StopsTheForegroundCleanly)
{
    AddPlugin(WITNESS_LIBRARY);
    auto service = stage.Run({"-d"});
    ASSERT_TRUE(service->WaitForOutput(kPrompt)) << service->Err();
    ASSERT_EQ(0, kill(service->Pid(), GetParam()));
    ASSERT_TRUE(service->WaitForOutput("stopping the core")) << service->Err();
    EXPECT_EQ(0, service->Wait()) << service->Err();
    EXPECT_TRUE(EndsWith(Witness(), "closed\nunloaded\n")) << Witness();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                             return std::string(sigabbrev_np(param.param));
                         });

// Signals that would end the process without a shutdown are noted, or for a
// broken pipe ignored, and the service runs on.
TEST_F(SurvivalTest, StraySignalsAreNotedAndTheForegroundRunsOn)
{
    AddPlugin(WITNESS_LIBRARY);
    auto service = stage.Run({"-d"});
    ASSERT_TRUE(service->WaitForOutput(kPrompt)) << service->Err();
    for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
        ASSERT_EQ(0, kill(service->Pid(), signal));
        if (signal != SIGPIPE) {
            EXPECT_TRUE(service->WaitForError("Received signal " + std::to_string(signal) +
                                              " but did nothing with it."))
                << service->Err();
        }
    }
    EXPECT_EQ(std::string::npos, service->Out().find("stopping")) << "a signal counted as a key press";
    EXPECT_EQ(0, service->Wait()) << service->Err();
    EXPECT_TRUE(EndsWith(Witness(), "closed\nunloaded\n")) << Witness();
}

// The instance lock in HOME sees neither another user nor a daemon started
// beside a foreground run; the service directory is locked too.
TEST_F(SurvivalTest, SecondServiceInTheSameDirectoryIsRefusedWhateverItsHomeAndMode)
{
    auto first = stage.Run({"-d"});
    ASSERT_TRUE(first->WaitForOutput(kPrompt)) << first->Err();
    const fs::path otherHome = stage.Root() / "other-home";
    fs::create_directory(otherHome);
    const pid_t daemonBefore = LiveDaemon();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-d"}, std::vector<std::string>{}}) {
        auto second = stage.Run(args, {}, {"HOME=" + otherHome.string()});
        EXPECT_NE(0, second->Wait());
        EXPECT_NE(std::string::npos, second->Err().find(kAlreadyRunning)) << second->Err();
        EXPECT_EQ(std::string::npos, second->Out().find("starting the core")) << second->Out();
    }
    // A daemon let through would outlive the test and keep every later start out.
    if (const pid_t daemon = LiveDaemon(); daemon != 0 && daemon != daemonBefore) {
        ADD_FAILURE() << "a daemon started beside the foreground run";
        kill(daemon, SIGKILL);
    }
    EXPECT_EQ(0, first->Wait()) << first->Err();
}

// Started with its output and error streams closed, the service's own text
// must not land in the first file a plugin opens.
TEST_F(SurvivalTest, ClosedStandardStreamsAreNotHandedToPluginFiles)
{
    AddPlugin(WITNESS_LIBRARY);
    auto service = stage.Run({"-d"}, {"/bin/sh", "-c", "exec \"$@\" >&- 2>&-", "sh"});
    EXPECT_EQ(0, service->Wait());
    const std::string witness = Witness();
    EXPECT_EQ(0u, witness.find("opened fd ")) << witness;
    EXPECT_GT(std::stoi(witness.substr(10)), 2) << witness;
    EXPECT_EQ(std::string::npos, witness.find("core")) << witness;
}

// With no thread to be had for the scheduler, the start fails the way the
// host reports it, and what had started is stopped again.
TEST_F(SurvivalTest, StartThatCannotMakeItsThreadsStopsWhatItStarted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as another user under a process limit";
    AddPlugin(WITNESS_LIBRARY);
    auto service = stage.Run({"-d"}, AsNobodyWithProcesses(2));
    EXPECT_EQ(1, service->Wait(std::chrono::seconds(30)));
    EXPECT_NE(std::string::npos, service->Err().find("Core did not start.")) << service->Err();
    EXPECT_TRUE(EndsWith(Witness(), "closed\nunloaded\n")) << Witness();
}

// A line logged on the scheduler's thread (no thread for a standing read)
// shows while the service runs, not only at its end.
TEST_F(SurvivalTest, LogLinesOfOtherThreadsShowAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as another user under a process limit";
    AddPlugin(WITNESS_LIBRARY);
    auto service = stage.Run({"-d"}, AsNobodyWithProcesses(3));
    EXPECT_TRUE(service->WaitForError("plugin witness.so: no worker thread could be started",
                                      std::chrono::seconds(10)))
        << service->Err();
    EXPECT_EQ(std::string::npos, service->Out().find("stopping")) << service->Out();
    EXPECT_EQ(0, service->Wait()) << service->Err();
}

// Event calls without a record, and a read request with a length but no
// data: refused or made harmless, and the service goes on.
TEST_F(SurvivalTest, CarelessEventCallsNeitherCrashNorMisleadTheReader)
{
    AddPlugin(WITNESS_LIBRARY);
    AddPlugin(CARELESS_LIBRARY);
    auto service = stage.Run({"-d"});
    EXPECT_EQ(0, service->Wait()) << service->Err();
    EXPECT_NE(std::string::npos, Witness().find("read 0x42 length 0 data null\n")) << Witness();
}

// Started through a link, the service looks beside the link; with no plugin
// directory there it says where it looked.
TEST_F(SurvivalTest, StartThroughALinkWithoutPluginDirectoriesSaysWhereItLooked)
{
    const fs::path linked = stage.Root() / "linked";
    fs::create_directory(linked);
    fs::create_symlink(stage.Exe(), linked / "varidaroza");
    ServiceProcess service((linked / "varidaroza").string(), {(linked / "varidaroza").string(), "-d"},
                           {"HOME=" + stage.Home().string(), "LC_ALL=C"}, stage.Elsewhere().string());
    EXPECT_EQ(0, service.Wait()) << service.Err();
    EXPECT_NE(std::string::npos, service.Err().find("no plugin directory in " + linked.string())) << service.Err();
}

// A value that is not a plain 32-bit decimal is no integer: the memory watch
// stays on, as for any switch that cannot be read.
TEST_F(SurvivalTest, LenientNumbersInCoreXmlLeaveThrottlingOn)
{
    for (const char* value : {"0x1", "0.9", "4294967296", " 0"}) {
        SCOPED_TRACE(value);
        std::ofstream(stage.Bin() / "core.xml") << "<Kelm><Memory Throttling=\"" << value << "\" /></Kelm>";
        auto service = stage.Run({"-d"});
        EXPECT_EQ(0, service->Wait()) << service->Err();
        EXPECT_NE(std::string::npos, ReadFile(stage.Bin() / "core.xml").find("Throttling=\"1\""))
            << ReadFile(stage.Bin() / "core.xml");
    }
}

}  // namespace
