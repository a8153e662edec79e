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

// One library's expected fate. name becomes the end of the test's name; library is a file name
// joined to PLUGIN_DIR; status is the exit status the tool must give. Every entry of printed must
// occur in standard output and no entry of notPrinted may; options go on the command line before
// the library path.
struct Case {
    const char* name;
    const char* library;
    int status;
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
    std::vector<std::string> options = {};
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so a
// failure names the case instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The tool gets args after its own path as argv[0], no added environment entries, and cwd as its
// working directory; callers read the outcome through Wait, Out and Err.
std::unique_ptr<ServiceProcess> Inspect(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv{INSPECT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServiceProcess>(INSPECT_TOOL, argv, std::vector<std::string>{}, cwd);
}

class InspectTest : public testing::TestWithParam<Case> {};

// The library path is absolute and the tool runs in the temporary directory, so the outcome does
// not rest on where it runs; BareNameIsAFileInTheCurrentDirectory covers a relative name.
TEST_P(InspectTest, ExitStatusAndReport)
{
    const Case& c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back(std::string(PLUGIN_DIR) + "/" + c.library);
    auto tool = Inspect(args, std::filesystem::temp_directory_path().string());
    ASSERT_TRUE(tool->Started());

    EXPECT_EQ(tool->Wait(), c.status) << tool->Out() << tool->Err();
    // Matches are substrings: an entry may span several lines and so fix their order, as mask 1's
    // does, or be a bare prefix such as "load time: ", whose value the case leaves open.
    for (const auto& line : c.printed)
        EXPECT_NE(tool->Out().find(line), std::string::npos) << line << "\nin:\n" << tool->Out();
    // An absent text shows where the tool stopped: without "inspected plugin: Unload", the line
    // the test plugin's Unload prints, Unload never ran.
    for (const auto& text : c.notPrinted)
        EXPECT_EQ(tool->Out().find(text), std::string::npos) << text << "\nin:\n" << tool->Out();
}

// Exit statuses in use: 0 accepted, warnings included; 1 refused; 3 when Load crashes or ends the
// process; 4 when Load outlasts --time-limit. The Good masks come from the test plugin's Load,
// which sets mask k to 0x100 shifted left k places: k = 1 gives 0x200, k = 5 gives 0x2000, k = 8
// gives 0x10000. Its two events are the plugin's two RaiseEvent calls, and 0x1234 is its default
// identifier.
const Case kCases[] = {
    {"Good", "inspect_good.so", 0,
     {"exports: Load Unload Read Write IOCTL\n", "does not export: Open Close Seek\n",
      "Load returned 0\n", "error: 0\n", "load time: ", "events raised during Load: 2\n",
      "identifier: 0x00001234\n", "mask 0 (flag 0x1): 0x0000000000000100\n",
      "mask 5 (flag 0x20): 0x0000000000002000\n", "mask 8 (flag 0x400): 0x0000000000010000\n",
      // What a mask takes, with the class bits moved back where the
      // identifier has them: down one place for Write, up one for Read.
      "mask 1 (flag 0x2): 0x0000000000000200\n"
      "  Write takes events of this category with no identifier bit outside 0x200 (type bits 0x000200, "
      "no class bits)\n"
      "  Read takes read requests of this category with no identifier bit outside 0x200 (type bits "
      "0x000200, no class bits)\n",
      "  also the closing order: plugins with a greater mask 5 are closed first\n",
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
    // The service's own words, from the decision the service takes.
    {"CoreIdentifier", "inspect_core_id.so", 1,
     {"identifier: 0x80000000\n", "refused: plugin inspect_core_id.so ID 0x80000000 is the core's own identifier\n"},
     {"inspected plugin: Unload", "accepted"}},
    {"ZeroIdentifier", "inspect_zero_id.so", 1,
     {"identifier: 0x00000000\n",
      "refused: plugin inspect_zero_id.so ID 0x00000000 is no plugin identifier: source 0 marks a read request\n"},
     {"inspected plugin: Unload", "accepted"}},
    {"AnnouncesEntriesItLacks", "inspect_without_io.so", 0,
     {"warning: announces entries it does not export: IOCTL, Read, Write; the service skips those calls\n",
      "inspected plugin: Unload\n", "accepted: the service would load this plugin\n"},
     {"refused"}},
    {"HangsInLoad", "inspect_hangs.so", 4,
     {"calling Load\n", "hung: Load did not return within 0.5 s; the service would wait for it for ever\n"},
     {"Load returned", "refused", "accepted"},
     {"--time-limit", "0.5"}},
    {"CxxLinkage", "inspect_cxx_linkage.so", 1,
     {"exports: none\n",
      "hint: exports \"_Z4LoadPvS_\", Load(void*, void*) with C++ linkage; the service looks for \"Load\" only; "
      "declare the entry extern \"C\", as dvrplugin_helpers.h does\n",
      "hint: exports \"_Z6UnloadPvS_\", Unload(void*, void*) with C++ linkage;",
      "refused: no \"Load\" export"},
     {"calling Load"}},
    {"WrongCase", "inspect_wrong_case.so", 0,
     {"does not export: Open Close Seek IOCTL\n",
      "hint: exports \"Ioctl\"; the service looks for \"IOCTL\" only (names are case-sensitive)\n",
      "warning: announces entries it does not export: IOCTL; the service skips those calls\n", "accepted"},
     {"refused"}},
    {"MaskOfAnIdentifierNotItsQueuedForm", "inspect_raw_mask.so", 0,
     {"mask 0 (flag 0x1): 0x0000000001000100\n",
      "  Write takes events of this category with no identifier bit outside 0x100 (type bits 0x000100, no class "
      "bits)\n",
      "warning: mask 0 has bit 24, which is 0 in every identifier's queued form (class bits move up one place), "
      "so it matches nothing through Write; the mask for identifier 0x1000100 would be "
      "PI_QUEUED_FORM(0x1000100) = 0x2000100\n",
      "accepted"},
     {"Read takes", "refused"}},
    {"NotALibrary", "bad.so", 1,
     {"refused: not loadable: " PLUGIN_DIR "/bad.so: "},
     {"calling Load", "accepted"}},
};

// Each instantiation is named after Case::name, as in
// Libraries/InspectTest.ExitStatusAndReport/Good; GoogleTest needs these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, InspectTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(InspectCommandLine, BareNameIsAFileInTheCurrentDirectory)
{
    // Run in PLUGIN_DIR with a name that has no slash, the tool must report the library as
    // ./inspect_good.so, a file in the working directory.
    auto tool = Inspect({"inspect_good.so"}, PLUGIN_DIR);
    EXPECT_EQ(tool->Wait(), 0) << tool->Out() << tool->Err();
    EXPECT_NE(tool->Out().find("library: ./inspect_good.so\n"), std::string::npos) << tool->Out();
}

TEST(InspectCommandLine, WrongCommandLinesAreUsageErrors)
{
    // Each must fail with status 2: no library, two libraries, a time limit of zero, a limit that
    // is not a number, --time-limit with nothing after it, and an unknown option.
    const std::vector<std::string> lines[] = {
        {}, {"a.so", "b.so"}, {"--time-limit", "0", "inspect_good.so"}, {"--time-limit", "x", "inspect_good.so"},
        {"--time-limit"}, {"--frobnicate", "inspect_good.so"}};
    for (const auto& args : lines) {
        auto tool = Inspect(args, PLUGIN_DIR);
        // All lines run in one test, so the argument list is printed to tell which one failed.
        EXPECT_EQ(tool->Wait(), 2) << testing::PrintToString(args);
        EXPECT_NE(tool->Err().find("usage: varidaroza-inspect [--time-limit SECONDS] PLUGIN.so\n"), std::string::npos)
            << tool->Err();
        EXPECT_EQ(tool->Out(), "");
    }
}

// Neither is taken for a library name.
TEST(InspectCommandLine, HelpAndVersion)
{
    auto help = Inspect({"--help"}, PLUGIN_DIR);
    EXPECT_EQ(help->Wait(), 0);
    // rfind at position 0 only matches at the start, so the usage line must be the first thing
    // help prints.
    EXPECT_EQ(help->Out().rfind("usage: varidaroza-inspect [--time-limit SECONDS] PLUGIN.so\n", 0), 0u) << help->Out();
    EXPECT_NE(help->Out().find("4 a call into the plugin outlasted the time limit"), std::string::npos) << help->Out();
    auto version = Inspect({"--version"}, PLUGIN_DIR);
    EXPECT_EQ(version->Wait(), 0);
    EXPECT_EQ(version->Out(), "varidaroza-inspect 1.0.0.1\n");
}

// The service looks at a library before mapping it: a file cut short, such
// as one still being copied, would kill the process that maps it.
TEST(InspectCommandLine, LibraryCutShortIsRefusedAsTheServiceRefusesIt)
{
    const std::filesystem::path cut = std::filesystem::temp_directory_path() / "inspect_cut_short.so";
    // overwrite_existing keeps copy_file from throwing when a copy from an earlier run is still in
    // the temporary directory.
    std::filesystem::copy_file(std::string(PLUGIN_DIR) + "/inspect_good.so", cut,
                               std::filesystem::copy_options::overwrite_existing);
    // Halving cuts the copy short: a library of 16000 bytes keeps its first 8000.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    auto tool = Inspect({cut.string()}, PLUGIN_DIR);
    EXPECT_EQ(tool->Wait(), 1) << tool->Out();
    EXPECT_NE(tool->Out().find("refused: not loadable: loading it ends the process (the "
                               "service reports it as \"not loaded\" in plugins.xml)\n"),
              std::string::npos)
        << tool->Out();
    // Only EXPECT checks come before this, so the copy is removed even when they fail.
    std::filesystem::remove(cut);
}

}  // namespace
