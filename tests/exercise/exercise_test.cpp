// varidaroza-inspect --exercise, the real binary, on real plugin libraries:
// a plugin that breaks one obligation is told exactly that one, in words and
// in JSON, and exits with its status; a plugin that keeps them all, and every
// example plugin, is told of none.
#include "service_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// One expected entry of the report's "broken" array: obligation and entry must equal the report's
// fields, and an empty entry expects an empty string there.
struct Broken {
    std::string obligation;
    std::string entry;
    std::string text;  // a regular expression for the whole text
};

// One plugin library and what its report must hold: status is checked against both the exit status
// and the report's "status", broken is compared position by position, and refused defaults to an
// empty array (only RefusedAtLoad sets it).
struct Case {
    const char* name;
    const char* library;
    int status;
    std::vector<Broken> broken;
    std::vector<std::string> refused = {};
};

// Google Test prints a parameter through PrintTo, so failure messages show the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `text` as a regular expression that matches it alone.
std::string Literally(const std::string& text)
{
    // The class lists every ECMAScript metacharacter; "$&" in the replacement is the whole match,
    // so each one gets a backslash in front, e.g. "0x8)" becomes "0x8\)". The regex is static, so
    // it is compiled once.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The library goes last, after --exercise and any options, and the child gets an empty environment
// list.
std::unique_ptr<ServiceProcess> Exercise(const std::vector<std::string>& options, const std::string& library)
{
    std::vector<std::string> argv{INSPECT_TOOL, "--exercise"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(library);
    return std::make_unique<ServiceProcess>(INSPECT_TOOL, argv, std::vector<std::string>{},
                                            std::filesystem::temp_directory_path().string());
}

// The JSON report of `library`, with the tool's exit status.
nlohmann::json Report(const std::string& library, int& status, const std::vector<std::string>& options = {})
{
    // --json is appended after the caller's options, so the library still ends the command line.
    std::vector<std::string> all = options;
    all.push_back("--json");
    auto tool = Exercise(all, library);
    // Wait runs before Out is read, and the exit status reaches the caller through the reference.
    status = tool->Wait();
    // With exceptions off, output that is not JSON parses to a discarded value instead of
    // throwing, and the expectation below then prints both streams.
    const nlohmann::json report = nlohmann::json::parse(tool->Out(), nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << tool->Out() << tool->Err();
    return report;
}

std::string Plugin(const std::string& name) { return std::string(PLUGIN_DIR) + "/" + name; }

class ExerciseTest : public testing::TestWithParam<Case> {};

TEST_P(ExerciseTest, ReportsExactlyTheBrokenObligation)
{
    const Case& c = GetParam();
    int status = 0;
    // A one-second limit matches the hang case's text, "did not return within 1 s".
    const nlohmann::json report = Report(Plugin(c.library), status, {"--time-limit", "1"});
    EXPECT_EQ(status, c.status) << report.dump(2);
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["refused"], c.refused);
    // Asserting on the count keeps the indexing below in range, and the entries must come in the
    // case's order.
    ASSERT_EQ(report["broken"].size(), c.broken.size()) << report.dump(2);
    for (size_t n = 0; n < c.broken.size(); ++n) {
        const nlohmann::json& found = report["broken"][n];
        EXPECT_EQ(found["obligation"], c.broken[n].obligation);
        EXPECT_EQ(found["entry"], c.broken[n].entry) << found.dump();
        // regex_match has to cover the whole text, so each pattern is built from Literally pieces,
        // with \d+ only where a value varies from run to run (SlowWrite's milliseconds, the
        // descriptor number).
        EXPECT_TRUE(std::regex_match(found["text"].get<std::string>(), std::regex(c.broken[n].text)))
            << found["text"] << "\ndoes not match\n" << c.broken[n].text;
    }
}

// Exit statuses the cases expect: 0 when nothing is broken, 5 for most broken obligations, 4 for a
// hang, 3 for a crash and 1 when the plugin is refused at load.
const Case kCases[] = {
    {"KeepsEveryRule", "misbehaving.so", 0, {}},
    {"KeepsBuffers", "misbehaving_keep.so", 5,
     {{"kept-buffers", "", Literally("kept 2 buffers and never released them: still held when its Unload returned")}}},
    {"ReleasesTwice", "misbehaving_release_twice.so", 5,
     {{"released-twice", "",
       Literally("plugin misbehaving_release_twice.so: released the same buffer twice under source 0x005E0001")}}},
    {"ReleasesWhatItDoesNotHold", "misbehaving_release_not_held.so", 5,
     {{"released-not-held", "",
       Literally("plugin misbehaving_release_not_held.so: released a buffer that source 0x005E0001 does not hold")}}},
    {"ReleasesUnderAnotherSource", "misbehaving_release_source.so", 5,
     {{"released-under-other-source", "",
       Literally("released a buffer under source 0x005E0002, not its own identifier 0x005E0001")}}},
    {"RaisesUnderAnotherSource", "misbehaving_source.so", 5,
     {{"raised-under-other-source", "",
       Literally("raised an event (flags 0x8, identifier 0x02000300) under source 0x005E0002, not its own identifier "
                 "0x005E0001")}}},
    {"SlowWrite", "misbehaving_slow.so", 5,
     {{"slow-call", "Write",
       Literally("plugin misbehaving_slow.so: its Write took ") + R"(\d+)" +
           Literally(" ms on the event thread, and every other plugin's events waited (the budget is 250 ms)")}}},
    {"HangsInWrite", "misbehaving_hang.so", 4,
     {{"hang", "Write", Literally("its Write did not return within 1 s; the service would wait for it for ever")}}},
    {"CrashesInWrite", "misbehaving_crash.so", 3,
     {{"crash", "Write", Literally("fatal signal SIGSEGV in plugin misbehaving_crash.so, in its Write")}}},
    {"ThrowsOutOfWrite", "throwing.so", 5,
     {{"exception", "Write", Literally("its Write threw std::runtime_error: no room for the frame")}}},
    {"RaisesAfterClose", "misbehaving_event_after_close.so", 5,
     {{"event-after-close", "",
       Literally("raised an event (flags 0x8, identifier 0x02000300) after its Close returned, other than from its "
                 "Unload")}}},
    {"RaisesAfterUnload", "misbehaving_event_after_unload.so", 5,
     {{"event-after-unload", "",
       Literally("raised an event (flags 0x8, identifier 0x02000300) after its Unload returned")}}},
    {"LeavesAThreadRunning", "misbehaving_thread_after_unload.so", 5,
     {{"threads-after-unload", "",
       Literally("1 thread of its own still ran when its Unload returned; the service unmaps its code right after")}}},
    {"LeavesADescriptorOpen", "misbehaving_descriptor.so", 5,
     {{"descriptors-left-open", "",
       Literally("left 1 file descriptor open after its library was released: ") + R"(\d+)" +
           Literally(" (/dev/null)")}}},
    {"RecordOfTheWrongSize", "misbehaving_record.so", 5,
     {{"record-size-version", "",
       Literally("plugin misbehaving_record.so: event record of size 200, version 1 (the boundary's is size 224, "
                 "version 1)")}}},
    {"CancelWithOtherBits", "misbehaving_flags.so", 5,
     {{"inexact-flags", "",
       Literally("plugin misbehaving_flags.so: flags 0x1002 hold EVF_CANCEL_READ among other bits, so the event is "
                 "no cancel: it was taken for a read request; a cancel's flags are EVF_CANCEL_READ (0x1000) alone, "
                 "with source 0")}}},
    {"EventIdentifierZero", "misbehaving_event_id.so", 5,
     {{"event-id-zero", "",
       Literally("plugin misbehaving_event_id.so: event identifier 0, which every mask takes: the event reaches every "
                 "plugin that takes Write")}}},
    {"ReadRequestWithoutNumber", "misbehaving_request_number.so", 5,
     {{"read-request-without-number", "",
       Literally("plugin misbehaving_request_number.so: an event with source 0 is a read request, but its request "
                 "number is 0; an event's source is its sender's identifier, and a read request needs a number of "
                 "its own")}}},
    {"MaskThatNeverMatches", "misbehaving_mask.so", 5,
     {{"mask-never-matches", "",
       Literally("mask 2 has bit 24, which is 0 in every identifier's queued form (class bits move up one place), so "
                 "it matches nothing through Write; the mask for identifier 0x1000100 would be "
                 "PI_QUEUED_FORM(0x1000100) = 0x2000100")}}},
    {"WorkerCallOutlivesUnload", "misbehaving_worker.so", 5,
     {{"worker-call-after-unload", "worker call",
       Literally("plugin misbehaving_worker.so still runs 1 worker calls after its Unload; its library stays "
                 "loaded")}}},
    {"RefusedAtLoad", "misbehaving_load.so", 1, {}, {"plugin misbehaving_load.so load returned 3 error 0"}},
};

// Each case's name becomes its test name, so names must stay unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Plugins, ExerciseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// Every step of its life, and an event of every kind it takes.
TEST(Exercise, GoesThroughTheWholeLife)
{
    int status = 0;
    // No time limit is passed here, so the tool runs with its own default.
    const nlohmann::json report = Report(Plugin("misbehaving.so"), status);
    // get throws if "exercised" is missing or holds anything other than strings, and Google Test
    // counts that exception as a failure.
    const auto exercised = report["exercised"].get<std::vector<std::string>>();
    for (const char* step : {"Load", "worker call", "Open", "4 Write calls, 6 IOCTL calls",
                             "read request 0x7EE7000100000004 and its cancel",
                             "read request 0x7EE7000100000005 and its cancel", "Close", "Unload"})
        EXPECT_NE(std::find(exercised.begin(), exercised.end(), step), exercised.end()) << step << "\n"
                                                                                          << report.dump(2);
    // Because the eight steps are distinct and each was found, a size of exactly 8 means each
    // appears once and nothing else was exercised.
    EXPECT_EQ(exercised.size(), 8u) << report.dump(2);
}

// The examples ship as models: none may break anything.
TEST(Exercise, EveryExamplePlugin)
{
    // These are the shipped example plugins from EXAMPLES_DIR, not the test plugins from
    // PLUGIN_DIR.
    for (const char* example : {"console_log.so", "synthetic_camera.so", "recorder.so", "player.so",
                                "frame_counter.so"}) {
        int status = -1;
        const nlohmann::json report = Report(std::string(EXAMPLES_DIR) + "/" + example, status);
        // A model must pass both ways: exit status 0 and an empty "broken" array.
        EXPECT_EQ(status, 0) << example << "\n" << report.dump(2);
        EXPECT_TRUE(report["broken"].empty()) << example << "\n" << report.dump(2);
    }
}

// Without --json the report is plain text on standard output, so the whole output is compared
// exactly, line order included.
TEST(Exercise, PlainReport)
{
    const std::string library = Plugin("throwing.so");
    auto tool = Exercise({}, library);
    // Status 5 is the same one the ThrowsOutOfWrite case expects in JSON form.
    EXPECT_EQ(tool->Wait(), 5);
    EXPECT_EQ(tool->Out(), "library: " + library +
                               "\n"
                               "exercised: Load, 2 Write calls, 0 IOCTL calls\n"
                               "broken [exception]: its Write threw std::runtime_error: no room for the frame\n"
                               "1 obligation broken\n");
    // What the core logged goes to standard error, apart from the report.
    EXPECT_NE(tool->Err().find("varidaroza-inspect: core: plugin throwing.so: its Write threw "
                               "std::runtime_error: no room for the frame; the call counts as failed\n"),
              std::string::npos)
        << tool->Err();

    // A library that does not exist is refused before anything runs, with status 1 as in
    // RefusedAtLoad, and "exercised: nothing".
    const std::string missing = Plugin("no-such-plugin.so");
    auto absent = Exercise({}, missing);
    EXPECT_EQ(absent->Wait(), 1);
    EXPECT_EQ(absent->Out(), "library: " + missing +
                                 "\n"
                                 "exercised: nothing\n"
                                 "refused: not loadable: " + missing + " is no file\n"
                                 "the service would not load this plugin; it was not exercised\n");
}

// argv is built by hand because Exercise always adds --exercise; without it, --json is a usage
// error ending in status 2 with a message on standard error.
TEST(Exercise, JsonGoesWithExerciseOnly)
{
    std::vector<std::string> argv{INSPECT_TOOL, "--json", Plugin("misbehaving.so")};
    ServiceProcess tool(INSPECT_TOOL, argv, {}, std::filesystem::temp_directory_path().string());
    EXPECT_EQ(tool.Wait(), 2);
    EXPECT_NE(tool.Err().find("varidaroza-inspect: --json goes with --exercise\n"), std::string::npos) << tool.Err();
}

}  // namespace
