// varidaroza-inspect, the real binary, on real plugin libraries: what it
// prints and how it exits for each way a library can fare in the service.
#include "service_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    const char* library;
    int status;
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<ServiceProcess> Inspect(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv{INSPECT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServiceProcess>(INSPECT_TOOL, argv, std::vector<std::string>{}, cwd);
}

class InspectTest : public testing::TestWithParam<Case> {};

TEST_P(InspectTest, ExitStatusAndReport)
{
    const Case& c = GetParam();
    auto tool = Inspect({std::string(PLUGIN_DIR) + "/" + c.library},
                        std::filesystem::temp_directory_path().string());
    ASSERT_TRUE(tool->Started());

    EXPECT_EQ(tool->Wait(), c.status) << tool->Out() << tool->Err();
    for (const auto& line : c.printed)
        EXPECT_NE(tool->Out().find(line), std::string::npos) << line << "\nin:\n" << tool->Out();
    for (const auto& text : c.notPrinted)
        EXPECT_EQ(tool->Out().find(text), std::string::npos) << text << "\nin:\n" << tool->Out();
}

const Case kCases[] = {
    {"Good", "inspect_good.so", 0,
     {"exports: Load Unload Read Write IOCTL\n", "does not export: Open Close Seek\n",
      "Load returned 0\n", "error: 0\n", "load time: ", "events raised during Load: 2\n",
      "identifier: 0x00001234\n", "mask 0 (flag 0x1): 0x0000000000000100\n",
      "mask 5 (flag 0x20): 0x0000000000002000\n", "mask 8 (flag 0x400): 0x0000000000010000\n",
      "wantsWorker: 1\n", "acceptsRead: 1\n", "acceptsWrite: 1\n", "inspected plugin: Unload\n",
      "accepted: the service would load this plugin\n"},
     {"warning", "refused"}},
    {"LoadFails", "inspect_load_fails.so", 1,
     {"refused: plugin inspect_load_fails.so load returned 7 error 3\n"},
     {"identifier:", "inspected plugin: Unload", "accepted"}},
    {"LoadSetsErrorOnly", "inspect_error_only.so", 1,
     {"refused: plugin inspect_error_only.so load returned 0 error 5\n"},
     {"inspected plugin: Unload", "accepted"}},
    {"WithoutLoad", "inspect_without_load.so", 1,
     {"does not export: Load Open Close Seek\n", "refused: no \"Load\" export"},
     {"calling Load", "inspected plugin: Unload", "accepted"}},
    {"CrashesInLoad", "inspect_crashes.so", 3,
     {"calling Load\n", "crashed with signal 6 (Aborted)\n"},
     {"refused", "accepted"}},
    {"ExitsInLoad", "inspect_exits.so", 3,
     {"calling Load\n", "ended the process with exit status 0 before the inspection finished\n"},
     {"refused", "accepted"}},
    {"CoreIdentifier", "inspect_core_id.so", 1,
     {"identifier: 0x80000000\n", "refused: identifier 0x80000000 is the core's own"},
     {"inspected plugin: Unload", "accepted"}},
    {"AnnouncesEntriesItLacks", "inspect_without_io.so", 0,
     {"warning: announces entries it does not export: IOCTL (wantsWorker), Read (acceptsRead), "
      "Write (acceptsWrite); the service skips those calls\n",
      "inspected plugin: Unload\n", "accepted: the service would load this plugin\n"},
     {"refused"}},
    {"NotALibrary", "bad.so", 1,
     {"refused: not loadable: " PLUGIN_DIR "/bad.so: "},
     {"calling Load", "accepted"}},
};

INSTANTIATE_TEST_SUITE_P(Libraries, InspectTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(InspectCommandLine, BareNameIsAFileInTheCurrentDirectory)
{
    auto tool = Inspect({"inspect_good.so"}, PLUGIN_DIR);
    EXPECT_EQ(tool->Wait(), 0) << tool->Out() << tool->Err();
    EXPECT_NE(tool->Out().find("library: ./inspect_good.so\n"), std::string::npos) << tool->Out();
}

TEST(InspectCommandLine, NoLibraryIsAUsageError)
{
    auto tool = Inspect({}, PLUGIN_DIR);
    EXPECT_EQ(tool->Wait(), 2);
    EXPECT_NE(tool->Err().find("usage: varidaroza-inspect PLUGIN.so"), std::string::npos) << tool->Err();
}

}  // namespace
