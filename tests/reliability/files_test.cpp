// The core's files and directories in states nobody meant: a core.xml that
// cannot or must not be read, a status report that cannot be written the
// usual way, and plugin directories full of files that are no plugins.
#include "damaged_library.h"
#include "reliability_support.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using ::testing::ElementsAreArray;

namespace reliability {
namespace {

std::string ConfigDocument(int throttling)
{
    return "<?xml ?>\n<Kelm Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" />\n</Kelm>\n";
}

const size_t kLargestDocument = 1 << 20;
const std::string kSwitchedOff = "<Kelm><Memory Throttling=\"0\" /></Kelm>";

std::string Garbage(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

struct CoreXmlCase {
    const char* name;
    // Puts something in the place of core.xml in the working directory.
    std::function<void()> make;
    bool throttling;  // what Config() reads from it
};

void PrintTo(const CoreXmlCase& c, std::ostream* os) { *os << c.name; }

void Write(const std::string& content) { std::ofstream("core.xml", std::ios::binary) << content; }

const CoreXmlCase kCoreXmlCases[] = {
    // Opening a pipe for reading waits for a writer that never comes.
    {"Fifo", [] { ASSERT_EQ(0, mkfifo("core.xml", 0600)); }, true},
    {"LinkToAnEndlessDevice", [] { fs::create_symlink("/dev/zero", "core.xml"); }, true},
    {"BinaryGarbage", [] { Write(Garbage(4096, 7)); }, true},
    // The parser stops at the first byte after the root that opens no node.
    {"TextAfterTheRootElement", [] { Write(kSwitchedOff + " and some words that are no markup"); }, false},
    {"ExactlyTheLargestSize", [] { Write(kSwitchedOff + std::string(kLargestDocument - kSwitchedOff.size(), ' ')); },
     false},
    {"OneByteOverTheLargestSize",
     [] { Write(kSwitchedOff + std::string(kLargestDocument + 1 - kSwitchedOff.size(), ' ')); }, true},
};

class ReliabilityCoreXml : public ReliabilityTest, public ::testing::WithParamInterface<CoreXmlCase> {};

// Whatever stands in its place, core.xml afterwards is the core's own
// document, as a regular file, and a file that could not be read counts as
// missing: the memory watch is on.
TEST_P(ReliabilityCoreXml, IsReadOnlyWhenItIsARegularFileOfModestSize)
{
    fs::remove("core.xml");
    GetParam().make();
    auto read = std::async(std::launch::async, [this] { return Core().Config(); });
    if (read.wait_for(kPatience) != std::future_status::ready) {
        // Blocked in the pipe: a writer that comes and goes lets it go on.
        close(open("core.xml", O_WRONLY | O_NONBLOCK));
        FAIL() << "Config() blocked on core.xml";
    }
    EXPECT_EQ(GetParam().throttling, read.get());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("core.xml")));
    EXPECT_EQ(ConfigDocument(GetParam().throttling ? 1 : 0), staging.ReadFile("core.xml"));
}

INSTANTIATE_TEST_SUITE_P(Files, ReliabilityCoreXml, ::testing::ValuesIn(kCoreXmlCases),
                         [](const ::testing::TestParamInfo<CoreXmlCase>& param) { return param.param.name; });

bool WaitForReportBroadcast(const std::string& plugin)
{
    return Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        return std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
            return call.plugin == plugin && call.entry == kIoctl && call.payload.find("<Modules>") != std::string::npos;
        });
    });
}

// A link into a directory that does not exist is left as it is, and the
// report goes unwritten; a temporary name taken makes the report be written
// in place. Either way the plugins get the report.
TEST_F(ReliabilityTest, StatusReportInTheWayIsWrittenWhereItCanAndAlwaysBroadcast)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        bool written;
        bool link;
    };
    const std::string blocker = "plugins.xml.tmp." + std::to_string(getpid());
    const Case cases[] = {
        {"dangling link into a missing directory", [] { fs::create_symlink("missing/plugins.xml", "plugins.xml"); },
         false, true},
        {"its temporary name taken by a directory",
         [&] {
             staging.WriteFile("plugins.xml", "<Old />\n");
             fs::create_directory(blocker);
         },
         true, false},
    };
    AddProbe("a.so", Probe(0x10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probes().Reset();
        Probes().Set("a.so", Probe(0x10));
        c.make();
        Start();
        ASSERT_TRUE(WaitForReportBroadcast("a.so"));
        Stop();
        const std::string report = staging.ReadFile("plugins.xml");
        EXPECT_EQ(c.written, report.find("<Modules>") != std::string::npos) << report;
        EXPECT_EQ(c.link, fs::is_symlink(fs::symlink_status("plugins.xml")));
        fs::remove("plugins.xml");
        fs::remove(blocker);
    }
}

// What a plugin directory may hold besides plugins. The names in the report
// and the log are the file names.
std::vector<std::string> MakeBadLibraries(const fs::path& dir)
{
    std::vector<std::string> names;
    auto add = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        names.push_back(name);
    };
    std::ifstream probe(PROBE_LIBRARY, std::ios::binary);
    const std::string library((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    add("empty.so", "");
    add("text.so", "not a library\n");
    add("elf_header_only.so", library.substr(0, 64));
    for (unsigned n = 0; n < 16; ++n)
        add("garbage" + std::to_string(n) + ".so", Garbage(1024 * (n + 1), n));
    fs::copy_file("/bin/true", dir / "executable.so");  // a program, not a library
    names.push_back("executable.so");
    fs::copy_file(UNRESOLVED_SYMBOL_LIBRARY, dir / "unresolved_symbol.so");
    names.push_back("unresolved_symbol.so");
    fs::copy_file(NEEDS_ABSENT_LIBRARY, dir / "needs_absent.so");
    names.push_back("needs_absent.so");
    // The loader would crash on these three: tried apart, they are listed.
    WriteDamagedCopy(PROBE_LIBRARY, (dir / "zeroed_past_headers.so").string(), Damage::Zeroed);
    names.push_back("zeroed_past_headers.so");
    WriteDamagedCopy(PROBE_LIBRARY, (dir / "garbage_past_headers.so").string(), Damage::Garbage);
    names.push_back("garbage_past_headers.so");
    fs::copy_file(TRIAL_CRASH_LIBRARY, dir / "crashing_constructor.so");
    names.push_back("crashing_constructor.so");
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ReliabilityTest, LibrariesThatCannotBeLoadedAreListedAndTheOthersLoad)
{
    fs::remove_all("plugins");
    staging.WriteFile("plugins", "a file where a directory should be");
    const std::vector<std::string> bad = MakeBadLibraries("protected-plugins");
    fs::create_symlink("loop.so", "protected-plugins/loop.so");  // never resolves: skipped
    ProbeBehaviour witness = Probe(0x10);
    witness.acceptsWrite = true;
    witness.masks[6] = ~0ULL;
    staging.AddPlugin("protected-plugins", "witness.so");
    Probes().Set("witness.so", witness);
    Start();
    ASSERT_TRUE(WaitForReportBroadcast("witness.so"));
    Stop();

    EXPECT_THAT(Core().NotLoaded(), ElementsAreArray(bad));
    std::vector<std::string> logged;
    for (const auto& write : Probes().Calls("witness.so", kWrite)) {
        if (write.source == CORE_ID && write.eventId == EVENT_ID_LOG)
            logged.push_back(write.payload);
    }
    std::vector<std::string> expected;
    for (const auto& name : bad)
        expected.push_back("Failed to load plugin: " + name + " (missing dependency)");
    EXPECT_THAT(logged, ElementsAreArray(expected));
    const std::string report = staging.ReadFile("plugins.xml");
    for (const auto& name : bad)
        EXPECT_NE(std::string::npos, report.find("Name=\"" + name + "\" Version=\"not loaded\"")) << name;
    EXPECT_NE(std::string::npos, report.find("Filename=\"witness.so\" Opened=\"1\" OpenCode=\"0\""));
}

// dlopen would map a library cut short within its loaded segments and die of
// SIGBUS relocating it, so a half-copied plugin would end the service at
// start. Run in a child process, since that is how it would fail.
TEST_F(ReliabilityTest, LibraryCutShortIsListedInsteadOfEndingTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ifstream probe(PROBE_LIBRARY, std::ios::binary);
            std::string start(4096, '\0');
            probe.read(&start[0], static_cast<std::streamsize>(start.size()));
            std::ofstream("protected-plugins/cut_short.so", std::ios::binary) << start;
            Start();
            const bool listed = Core().NotLoaded() == std::vector<std::string>{"cut_short.so"};
            Stop();
            std::_Exit(listed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace reliability
