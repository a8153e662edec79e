// The service in the foreground: the real binary, started the way a user
// would, with its own HOME and its own copy.
#include "staged_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A clean foreground run prints exactly these three strings, one after another, and nothing else
// on standard output.
const char* const starting = "starting the core...\n";
const char* const prompt = "\npress any key to stop the core\n\n";
const char* const stopping = "\nstopping the core...\n\n";

class ForegroundTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stage.Ready()); }

    StagedService stage;
};

class DebugSwitchTest : public ForegroundTest,
                        public testing::WithParamInterface<const char*> {};

TEST_P(DebugSwitchTest, RunsUntilEndOfInput)
{
    auto service = stage.Run({GetParam()});
    ASSERT_TRUE(service->Started());

    EXPECT_EQ(service->Wait(), 0) << service->Err();
    // The whole output is compared, not searched, so any extra line between the start, the prompt
    // and the stop line fails the test.
    EXPECT_EQ(service->Out(), std::string(starting) + prompt + stopping);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, DebugSwitchTest, testing::Values("-d", "--debug"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             // The parameter is "-d" or "--debug", and its second character tells
                             // them apart: '-' names the case Long, 'd' names it Short.
                             return std::string(param.param[1] == '-' ? "Long" : "Short");
                         });

TEST_F(ForegroundTest, UnknownSwitchFailsBeforeTheCore)
{
    // A known switch comes first, so the failure is put down to the unknown one; the absent start
    // line shows the core was never started.
    auto service = stage.Run({"-d", "--no-such-switch"});
    ASSERT_TRUE(service->Started());

    EXPECT_GT(service->Wait(), 0);
    EXPECT_EQ(service->Out().find(starting), std::string::npos) << service->Out();
}

TEST_F(ForegroundTest, SecondInstanceIsRefusedWhileTheFirstRuns)
{
    auto first = stage.Run({"-d"});
    // Waiting for the prompt makes sure the first instance holds its place before the second
    // starts, so the refusal cannot depend on timing.
    ASSERT_TRUE(first->WaitForOutput(prompt)) << first->Out() << first->Err();

    auto second = stage.Run({"-d"});
    EXPECT_GT(second->Wait(), 0);
    EXPECT_NE(second->Err().find("raVezeva is already running.  Stop raVezeva first."),
              std::string::npos) << second->Err();
    EXPECT_EQ(second->Out().find(starting), std::string::npos) << second->Out();

    // The first still exits with 0, which shows the refused second start did not disturb it.
    EXPECT_EQ(first->Wait(), 0) << first->Err();
}

enum class StartedBy { FullPath, BareName, PathFromParent };

// One way of starting the service: the case name, the directory name given to StagedService, and
// how the program is named when it is run.
struct StartCase {
    const char* name;
    const char* binName;
    StartedBy how;
};

class WorkingDirectoryTest : public testing::TestWithParam<StartCase> {};

TEST_P(WorkingDirectoryTest, IsTheExecutablesDirectory)
{
    // Each case stages its own copy under its own directory name, so this suite builds its stage
    // here instead of using ForegroundTest.
    StagedService stage(GetParam().binName);
    ASSERT_TRUE(stage.Ready());
    auto service = GetParam().how == StartedBy::BareName         ? stage.RunByName({"-d"})
                   : GetParam().how == StartedBy::PathFromParent ? stage.RunFromParent({"-d"})
                                                                 : stage.Run({"-d"});
    ASSERT_TRUE(service->WaitForOutput(prompt)) << service->Out() << service->Err();

    // The kernel shows a process's working directory as the /proc/<pid>/cwd link; it is read while
    // the service still waits at its prompt.
    const std::filesystem::path cwd =
        std::filesystem::read_symlink("/proc/" + std::to_string(service->Pid()) + "/cwd");
    EXPECT_EQ(cwd, stage.Bin());

    EXPECT_EQ(service->Wait(), 0) << service->Err();
    // The core named itself in its report, so it knew its own file too.
    std::ifstream report(stage.Bin() / "plugins.xml");
    // The extra parentheses around the first iterator keep this line from parsing as a function
    // declaration; the two iterators read the whole file.
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Filename=\"varidaroza\""), std::string::npos) << text;
}

// File names are bytes: a directory that is not ASCII must survive the
// program path and PATH alike.
INSTANTIATE_TEST_SUITE_P(Starts, WorkingDirectoryTest, testing::Values(
    StartCase{"BareName", "bin", StartedBy::BareName},
    StartCase{"BareNameNonAscii", "b\xc3\xafn", StartedBy::BareName},
    StartCase{"FullPathNonAscii", "b\xc3\xafn", StartedBy::FullPath},
    StartCase{"PathWithDirectoryFromParent", "bin", StartedBy::PathFromParent}),
    [](const testing::TestParamInfo<StartCase>& param) { return param.param.name; });

}
