// Discovery of plugin libraries, their load order and the reasons a library
// is left out.
#include "core/plugin_files.h"
#include "support/core_test_helpers.h"
#include "support/core_fixture.h"

#include <boost/filesystem.hpp>
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using coretest::CallsOf;
using coretest::EntriesOf;
using coretest::Lifecycle;
using coretest::Order;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A message of the core's log, as a plugin subscribed to it receives it.
const uint64_t kLogQueuedForm = 0x2000002;  // EVENT_ID_LOG with its class bit moved up one place

// Searches the text of every captured log record (the pair's second member) for a substring,
// stopping at the first match.
bool AnyRecordMentions(const LogCapture& log, const std::string& text)
{
    for (const auto& record : log.Records()) {
        if (record.second.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Keeps only the Write payloads the plugin received from source CORE_ID with identifier
// EVENT_ID_LOG; every other event written to it is skipped.
std::vector<std::string> LogEventsReceivedBy(const std::string& plugin)
{
    std::vector<std::string> lines;
    for (const auto& call : Probes().Calls(plugin, kWrite)) {
        if (call.source == CORE_ID && call.eventId == EVENT_ID_LOG)
            lines.push_back(call.payload);
    }
    return lines;
}

// Whether the library at `path` is still mapped into this process.
bool Mapped(const std::string& path)
{
    // RTLD_NOLOAD returns a handle only for a library already mapped and loads nothing itself. The
    // extra reference it takes is dropped at once so the check does not keep the library mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// The plugins.xml broadcast is queued after everything loading raised, and
// events are delivered in queue order: once it reached plugin, so did those.
bool WaitForStatusBroadcast(const std::string& plugin)
{
    // WaitForCall polls the recorded probe calls until one matches this predicate; a false result
    // means none matched in time.
    return coretest::WaitForCall([&](const ProbeCall& call) {
        return call.plugin == plugin && call.entry == kIoctl && call.code == IOCTL_BROADCAST &&
               call.payload.find("<Modules>") != std::string::npos;
    });
}

}  // namespace

// --- Load order -------------------------------------------------------------

struct Layout {
    // Layout name, shown in the test name and by PrintTo.
    const char* name;
    std::vector<std::string> plugins;           // files in "plugins"
    std::vector<std::string> protectedPlugins;  // files in "protected-plugins"
    // The expected order of Load calls, of the plugin table and of Open calls alike.
    std::vector<std::string> loadOrder;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// LoadOrderTest combines the core fixture with a Layout parameter.
class LoadOrderTest : public CoreTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(LoadOrderTest, LoadsInMarkedThenSortedOrderAndOpensInTableOrder)
{
    const Layout& layout = GetParam();
    // Identifiers count up from 0x101, so no two files share one and none is 0, CORE_ID or
    // 0x60000. No file is refused or moved ahead, so all three orders must match loadOrder.
    uint64_t id = 0x100;
    for (const auto& file : layout.plugins) {
        staging.AddPlugin("plugins", file);
        Probes().Set(file, Probe(++id));
    }
    for (const auto& file : layout.protectedPlugins) {
        staging.AddPlugin("protected-plugins", file);
        Probes().Set(file, Probe(++id));
    }
    Start();
    EXPECT_EQ(layout.loadOrder, Order(kLoad));
    EXPECT_EQ(layout.loadOrder, Core().PluginFileNames());
    EXPECT_EQ(layout.loadOrder, Order(kOpen));
}

// In PlainFilesByteOrder, "C.so" comes first because 'C' (0x43) sorts below every lowercase
// letter. "a-b.so" precedes "a.so" because '-' (0x2D) is below '.' (0x2E).
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadOrderTest,
    ::testing::Values(
        // The directory decides before the name does.
        Layout{"PlainFilesByDirectoryThenName", {"b.so", "a.so"}, {"0.so"}, {"a.so", "b.so", "0.so"}},
        // Enough names that the directory listing is unlikely to be sorted.
        Layout{"PlainFilesByteOrder",
               {"d.so", "b.so", "C.so", "a.so", "e.so", "a-b.so"},
               {"1.so", "0.so"},
               {"C.so", "a-b.so", "a.so", "b.so", "d.so", "e.so", "0.so", "1.so"}},
        // The mark may stand anywhere in the name, and a marked file of
        // either directory comes before every plain one.
        Layout{"MarkedFilesFirst",
               {"b.so", "librUVIdiCam.so"},
               {"a.so", "xrUVIdi.so"},
               {"librUVIdiCam.so", "xrUVIdi.so", "b.so", "a.so"}},
        // The mark is case-sensitive.
        Layout{"MarkIsCaseSensitive", {"libruvidi.so", "a.so"}, {"RUVIDI.so"}, {"a.so", "libruvidi.so", "RUVIDI.so"}}),
    [](const ::testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// c.so is loaded last, by directory order, yet it is listed and opened first. Its identifier
// 0x60000 moves its entry to the front of the table without changing the Load order.
TEST_F(CoreTest, PluginWithId0x60000FoundLastIsFirstInTable)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    staging.AddPlugin("protected-plugins", "c.so");
    Probes().Set("a.so", Probe(0x10));
    Probes().Set("b.so", Probe(0x20));
    Probes().Set("c.so", Probe(0x60000));
    Start();
    EXPECT_THAT(Order(kLoad), ElementsAre("a.so", "b.so", "c.so"));
    EXPECT_THAT(Core().PluginFileNames(), ElementsAre("c.so", "a.so", "b.so"));
    EXPECT_THAT(Order(kOpen), ElementsAre("c.so", "a.so", "b.so"));
}

// Only x.so qualifies. The link is followed to a regular file, and the directory y.so is passed
// over. The name must end in exactly lowercase ".so", so z.so.2, Z.SO and w.so1 are never tried,
// which is why NotLoaded stays empty.
TEST_F(CoreTest, FollowsLinksAndSkipsDirectoriesAndOtherExtensions)
{
    const std::string target = staging.AddPlugin("lib", "target.so");
    // The target lies in "lib", outside both plugin directories, so only the link can bring it in.
    fs::create_symlink(target, fs::path(staging.Path()) / "plugins" / "x.so");
    fs::create_directory(fs::path(staging.Path()) / "plugins" / "y.so");
    staging.AddPlugin("plugins", "z.so.2");
    staging.AddPlugin("plugins", "Z.SO");
    staging.AddPlugin("protected-plugins", "w.so1");
    // Each would be a working plugin if it were loaded.
    Probes().Set("x.so", Probe(0x10));
    Probes().Set("z.so.2", Probe(0x20));
    Probes().Set("Z.SO", Probe(0x30));
    Probes().Set("w.so1", Probe(0x40));
    Start();
    EXPECT_THAT(Order(kLoad), ElementsAre("x.so"));
    EXPECT_THAT(Core().PluginFileNames(), ElementsAre("x.so"));
    EXPECT_THAT(Core().NotLoaded(), IsEmpty());
}

TEST_F(CoreTest, WithoutPluginDirectoriesNothingLoadsAndTheReportIsStillWritten)
{
    fs::remove_all(fs::path(staging.Path()) / "plugins");
    fs::remove_all(fs::path(staging.Path()) / "protected-plugins");
    // LoadPlugins run directly, before Start, returns false when no plugin was accepted, here
    // because no directory exists.
    EXPECT_FALSE(Core().LoadPlugins());
    EXPECT_THAT(Core().PluginFileNames(), IsEmpty());
    EXPECT_THAT(Core().NotLoaded(), IsEmpty());

    Start();
    EXPECT_THAT(Core().PluginFileNames(), IsEmpty());
    // The core's own module is still written; -2147483648 is CORE_ID's low 32 bits read as a
    // signed number.
    EXPECT_NE(std::string::npos, staging.ReadFile("plugins.xml").find("<Module ID=\"-2147483648\" Name=\"Core\""));
    // The scheduler runs too: it writes the configuration document.
    EXPECT_TRUE(Eventually([&] { return fs::exists(fs::path(staging.Path()) / "core.xml"); }));
}

TEST_F(CoreTest, LoadPluginsTellsWhetherAnyPluginWasAccepted)
{
    struct Case {
        const char* file;
        int loadResult;
        bool accepted;
    };
    // refused.so's Load result of 1 leaves nothing accepted, while taken.so's 0 makes LoadPlugins
    // return true.
    const Case cases[] = {{"refused.so", 1, false}, {"taken.so", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        staging.AddPlugin("plugins", c.file);
        ProbeBehaviour behaviour = Probe(0x10);
        behaviour.loadResult = c.loadResult;
        Probes().Set(c.file, behaviour);
        EXPECT_EQ(c.accepted, Core().LoadPlugins());
        // Each round unloads and deletes its file, so the next round's result depends on its own
        // file alone.
        Core().UnloadPlugins();
        fs::remove(fs::path(staging.Path()) / "plugins" / c.file);
    }
}

// --- GetFiles ---------------------------------------------------------------

class GetFilesTest : public ::testing::Test {
protected:
    // The content "x" does not matter; only the entry's name and its being a regular file do.
    void Touch(const std::string& name) const { staging.WriteFile("scan/" + name, "x"); }
    fs::path Dir() const { return fs::path(staging.Path()) / "scan"; }

    // The names are sorted so the assertions do not depend on directory listing order.
    static std::vector<std::string> Names(const std::vector<fs::path>& paths)
    {
        std::vector<std::string> names;
        for (const auto& path : paths)
            names.push_back(path.filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    StagingDir staging;
};

TEST_F(GetFilesTest, SortsRegularSoFilesIntoMarkedAndPlain)
{
    fs::create_directory(Dir());
    // Of these regular files, a.so and libruvidi.so are plain, and the three containing the
    // case-sensitive mark with a ".so" ending are marked. so, b.sox, rUVIdi.txt, z.so.2 and Z.SO
    // fail the exact suffix.
    for (const char* name : {"a.so", "librUVIdiCam.so", "xrUVIdi.so", "rUVIdi.so", "libruvidi.so", "z.so.2", "Z.SO",
                             "so", "b.sox", "rUVIdi.txt"})
        Touch(name);
    Touch("target");
    // link.so is followed to a regular file and counts as plain, while dangling.so points nowhere
    // and is dropped.
    fs::create_symlink(Dir() / "target", Dir() / "link.so");
    fs::create_symlink(Dir() / "absent", Dir() / "dangling.so");
    fs::create_directory(Dir() / "y.so");
    // Directories are dropped even when their name carries the mark and ends in ".so".
    fs::create_directory(Dir() / "dirrUVIdi.so");
    fs::create_directory(Dir() / "sub");
    // deep.so is one level down; the scan does not descend, so it is never found.
    Touch("sub/deep.so");

    std::vector<fs::path> plain;
    std::vector<fs::path> marked;
    zq::GetFiles(Dir(), ".so", plain, marked);
    EXPECT_THAT(Names(plain), ElementsAre("a.so", "libruvidi.so", "link.so"));
    EXPECT_THAT(Names(marked), ElementsAre("librUVIdiCam.so", "rUVIdi.so", "xrUVIdi.so"));
    // Full paths, so the loader gets exactly the file that was found.
    for (const auto& path : plain)
        EXPECT_EQ(Dir(), path.parent_path());
}

TEST_F(GetFilesTest, AppendsToWhatTheListsAlreadyHold)
{
    fs::create_directory(Dir());
    Touch("a.so");
    Touch("brUVIdi.so");
    // Entries already in the lists stay first; the scan appends after them.
    std::vector<fs::path> plain{"/earlier/p.so"};
    std::vector<fs::path> marked{"/earlier/mrUVIdi.so"};
    zq::GetFiles(Dir(), ".so", plain, marked);
    EXPECT_THAT(plain, ElementsAre(fs::path("/earlier/p.so"), Dir() / "a.so"));
    EXPECT_THAT(marked, ElementsAre(fs::path("/earlier/mrUVIdi.so"), Dir() / "brUVIdi.so"));
}

TEST_F(GetFilesTest, MissingOrNonDirectoryPathContributesNothing)
{
    staging.WriteFile("file.so", "x");
    // The three paths are a directory never created, a regular file and an empty path. None may
    // throw or touch the lists.
    for (const fs::path& dir : {Dir(), fs::path(staging.Path()) / "file.so", fs::path()}) {
        SCOPED_TRACE(dir.string());
        std::vector<fs::path> plain{"/kept.so"};
        std::vector<fs::path> marked;
        EXPECT_NO_THROW(zq::GetFiles(dir, ".so", plain, marked));
        EXPECT_THAT(plain, ElementsAre(fs::path("/kept.so")));
        EXPECT_THAT(marked, IsEmpty());
    }
}

// --- Rejections -------------------------------------------------------------

TEST_F(CoreTest, PluginWhoseLoadFailsIsRejectedWithBothValuesInTheMessage)
{
    struct Case {
        const char* file;
        int loadResult;
        int loadError;
        const char* message;
    };
    // Either a nonzero result or a nonzero error rejects the plugin. The message prints both
    // values as signed decimals, as c.so's -3 and -4 show.
    const Case cases[] = {
        {"a.so", 7, 0, "plugin a.so load returned 7 error 0"},
        {"b.so", 0, 9, "plugin b.so load returned 0 error 9"},
        {"c.so", -3, -4, "plugin c.so load returned -3 error -4"},
    };
    uint64_t id = 0x10;
    for (const auto& c : cases) {
        staging.AddPlugin("plugins", c.file);
        ProbeBehaviour behaviour = Probe(++id);
        behaviour.loadResult = c.loadResult;
        behaviour.loadError = c.loadError;
        Probes().Set(c.file, behaviour);
    }
    // d.so sorts after a.so, b.so and c.so, so it is loaded only after all three rejections.
    staging.AddPlugin("plugins", "d.so");
    Probes().Set("d.so", Probe(0x99));
    Start();
    Stop();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(log.Contains(wxLOG_Error, c.message));
        // Rejected: no further call, not even Unload, and released.
        EXPECT_THAT(EntriesOf(c.file), ElementsAre(kLoad));
        // A rejected library must be unmapped again, checked by its full staging path.
        EXPECT_FALSE(Mapped(staging.Path() + "/plugins/" + c.file));
    }
    // The loop goes on after a rejection.
    EXPECT_THAT(Lifecycle("d.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
}

// A plugin refused after its Load returned 0: b.so, loaded after a.so.
struct LateRefusal {
    // Parameter name, shown in the test name and by PrintTo.
    const char* name;
    uint64_t firstId;   // a.so's
    uint64_t secondId;  // b.so's
    // Every warning the run must log, in order; a missing or extra warning fails the comparison.
    std::vector<std::string> warnings;
};

void PrintTo(const LateRefusal& refusal, std::ostream* os) { *os << refusal.name; }

class LateRefusalTest : public CoreTest, public ::testing::WithParamInterface<LateRefusal> {};

// The plugin may already run threads in its code, so its library stays
// mapped, and it gets no further call, not even Unload.
TEST_P(LateRefusalTest, KeepsTheEarlierPluginAndWarnsWhy)
{
    const LateRefusal& refusal = GetParam();
    staging.AddPlugin("plugins", "a.so");
    // The full path of b.so is kept for the Mapped check below.
    const std::string refused = staging.AddPlugin("plugins", "b.so");
    Probes().Set("a.so", Probe(refusal.firstId));
    Probes().Set("b.so", Probe(refusal.secondId));
    Start();
    EXPECT_THAT(Core().PluginFileNames(), ElementsAre("a.so"));
    Stop();

    std::vector<std::string> warnings;
    for (const auto& record : log.Records()) {
        if (record.first == wxLOG_Warning)
            warnings.push_back(record.second);
    }
    EXPECT_EQ(refusal.warnings, warnings);
    EXPECT_THAT(EntriesOf("b.so"), ElementsAre(kLoad));
    // Unlike a plugin whose Load fails, a late refusal keeps the library mapped.
    EXPECT_TRUE(Mapped(refused));
    EXPECT_THAT(Lifecycle("a.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
}

// Identifiers print in hex padded to at least eight digits: 0x10 shows as 0x00000010, while
// 0x123456789AB keeps all eleven of its digits.
INSTANTIATE_TEST_SUITE_P(
    Ids, LateRefusalTest,
    ::testing::Values(
        // The second line names the holder, so its author can be told too.
        LateRefusal{"Duplicate",
                    0x10,
                    0x10,
                    {"plugin b.so ID 0x00000010 already loaded", "plugin b.so ID 0x00000010 is held by a.so"}},
        LateRefusal{"DuplicateWiderThan32Bits",
                    0x123456789AB,
                    0x123456789AB,
                    {"plugin b.so ID 0x123456789AB already loaded", "plugin b.so ID 0x123456789AB is held by a.so"}},
        // Its releases could drop the core's own hold on a buffer.
        LateRefusal{"CoreIdentifier", 0x10, CORE_ID, {"plugin b.so ID 0x80000000 is the core's own identifier"}},
        // Its events would be taken for read requests and never delivered.
        LateRefusal{"ZeroIdentifier",
                    0x10,
                    0,
                    {"plugin b.so ID 0x00000000 is no plugin identifier: source 0 marks a read request"}}),
    [](const ::testing::TestParamInfo<LateRefusal>& param) { return std::string(param.param.name); });

TEST_F(CoreTest, FileThatIsNoLibraryIsReportedThroughTheCoreLogOnly)
{
    // bad.so has the right suffix but is plain text, so loading it fails.
    staging.WriteFile("plugins/bad.so", "this is not a shared library\n");
    struct Subscriber {
        const char* file;
        uint64_t mask6;
        bool receives;
    };
    // Plugins match log events on the identifier with its class bit moved up.
    const Subscriber subscribers[] = {
        {"exact.so", kLogQueuedForm, true},
        {"all.so", ~0ULL, true},
        {"raw.so", EVENT_ID_LOG, false},
    };
    // The subscribers get identifiers 0x11 to 0x13 in array order.
    uint64_t id = 0x10;
    for (const auto& s : subscribers) {
        staging.AddPlugin("protected-plugins", s.file);
        ProbeBehaviour behaviour = Probe(++id);
        behaviour.acceptsWrite = true;
        behaviour.masks[6] = s.mask6;
        Probes().Set(s.file, behaviour);
    }
    Start();
    for (const auto& s : subscribers)
        ASSERT_TRUE(WaitForStatusBroadcast(s.file));
    Stop();

    const std::string message = "Failed to load plugin: bad.so (missing dependency)";
    for (const auto& s : subscribers) {
        SCOPED_TRACE(s.file);
        const auto lines = LogEventsReceivedBy(s.file);
        // exact.so and all.so receive the message once. raw.so, subscribed to the unshifted
        // EVENT_ID_LOG, receives it not at all.
        EXPECT_EQ(s.receives ? 1 : 0, std::count(lines.begin(), lines.end(), message));
    }
    const auto writes = Probes().Calls("all.so", kWrite);
    const auto logEvent = std::find_if(writes.begin(), writes.end(),
                                       [&](const ProbeCall& call) { return call.payload == message; });
    ASSERT_NE(writes.end(), logEvent);
    // The log event arrives in category 6, the category whose mask the subscribers set.
    EXPECT_EQ(EVF_CATEGORY_6, logEvent->flags);
    // The length is the message's byte count, with no terminator.
    EXPECT_EQ(static_cast<int32_t>(message.size()), logEvent->length);

    // The failure reaches plugins as a log event but never the captured log.
    EXPECT_FALSE(AnyRecordMentions(log, "Failed to load plugin"));
    EXPECT_THAT(Core().NotLoaded(), ElementsAre("bad.so"));  // kept after Stop
    // The failed library gets its own module entry, numbered from 1, with "not loaded" as its
    // version.
    EXPECT_NE(std::string::npos,
              staging.ReadFile("plugins.xml").find("<Module ID=\"1\" Name=\"bad.so\" Version=\"not loaded\" />"));
}

// A library exporting no Load entry gets no call, no NotLoaded entry, no report line and no log
// message.
TEST_F(CoreTest, LibraryWithoutLoadIsSkippedSilently)
{
    staging.AddPlugin("plugins", "noload.so", PROBE_WITHOUT_LOAD_LIBRARY);
    staging.AddPlugin("plugins", "a.so");
    ProbeBehaviour a = Probe(0x10);
    a.acceptsWrite = true;
    a.masks[6] = ~0ULL;
    // noload.so still has a probe, so any call into it would be recorded.
    Probes().Set("noload.so", Probe(0x20));
    Probes().Set("a.so", a);
    Start();
    ASSERT_TRUE(WaitForStatusBroadcast("a.so"));
    Stop();

    EXPECT_THAT(EntriesOf("noload.so"), IsEmpty());
    EXPECT_THAT(Core().NotLoaded(), IsEmpty());
    EXPECT_THAT(Core().PluginFileNames(), IsEmpty());  // emptied by Stop
    EXPECT_THAT(Order(kOpen), ElementsAre("a.so"));
    EXPECT_EQ(std::string::npos, staging.ReadFile("plugins.xml").find("noload.so"));
    EXPECT_FALSE(AnyRecordMentions(log, "noload.so"));
    for (const auto& line : LogEventsReceivedBy("a.so"))
        EXPECT_EQ(std::string::npos, line.find("noload.so")) << line;
}
