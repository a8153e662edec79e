// The core's start and stop as plugins see them: the records of their
// lifecycle calls, the closing order, plugins with missing entries, and a
// core that is never started.
#include "support/core_test_helpers.h"
#include "core/flat_plugin_event.h"
#include "support/core_fixture.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using coretest::CallsOf;
using coretest::EntriesOf;
using coretest::Lifecycle;
using coretest::Order;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

std::vector<std::string> StagingEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST_F(CoreTest, ClosesAndUnloadsGreatestCategory5MaskFirst)
{
    struct Plugin {
        const char* file;
        uint64_t mask5;
        int openResult;
    };
    // The masks compare as unsigned numbers; the Open result plays no part.
    const Plugin plugins[] = {
        {"a.so", 0x3, 0},
        {"b.so", 0x0, 5},
        {"c.so", 0x10, 0},
        {"d.so", 0x8000000000000000ULL, 0},
    };
    uint64_t id = 0x10;
    for (const auto& p : plugins) {
        staging.AddPlugin("plugins", p.file);
        ProbeBehaviour behaviour = Probe(++id);
        behaviour.masks[5] = p.mask5;
        behaviour.openResult = p.openResult;
        Probes().Set(p.file, behaviour);
    }
    Start();
    Stop();

    EXPECT_THAT(Order(kOpen), ElementsAre("a.so", "b.so", "c.so", "d.so"));
    EXPECT_THAT(Order(kClose), ElementsAre("d.so", "c.so", "a.so", "b.so"));
    EXPECT_THAT(Order(kUnload), ElementsAre("d.so", "c.so", "a.so", "b.so"));
    uint64_t lastClose = 0;
    for (const auto& call : CallsOf(kClose))
        lastClose = std::max(lastClose, call.sequence);
    for (const auto& call : CallsOf(kUnload))
        EXPECT_GT(call.sequence, lastClose) << call.plugin << " unloaded before every plugin was closed";
    for (const auto& p : plugins)
        EXPECT_THAT(Lifecycle(p.file), ElementsAre(kLoad, kOpen, kClose, kUnload)) << p.file;
    EXPECT_THAT(CallsOf(kSeek), IsEmpty());
    EXPECT_THAT(Core().PluginFileNames(), IsEmpty());
    EXPECT_EQ(0u, Core().QueuedEvents());
}

TEST_F(CoreTest, LifecycleRecordsCarrySizeAndVersion)
{
    staging.AddPlugin("plugins", "a.so");
    ProbeBehaviour a = Probe(0x10);
    auto loadIn = std::make_shared<_PILoadIn>();
    a.hook = [loadIn](const ProbeCall& call, void* in, void*) {
        if (call.entry == kLoad)
            *loadIn = *static_cast<_PILoadIn*>(in);
    };
    Probes().Set("a.so", a);
    Start();
    Stop();

    struct Expected {
        ProbeEntry entry;
        uint32_t inSize, inVersion, outSize, outVersion;
    };
    const Expected table[] = {
        {kLoad, 24, 3, 112, 1},
        {kOpen, 24, 1, 16, 1},
        {kClose, 12, 1, 12, 1},
        {kUnload, 8, 1, 12, 1},
    };
    for (const auto& e : table) {
        const auto calls = Probes().Calls("a.so", e.entry);
        ASSERT_EQ(1u, calls.size()) << e.entry;
        EXPECT_EQ(e.inSize, calls[0].inSize) << e.entry;
        EXPECT_EQ(e.inVersion, calls[0].inVersion) << e.entry;
        EXPECT_EQ(e.outSize, calls[0].outSize) << e.entry;
        EXPECT_EQ(e.outVersion, calls[0].outVersion) << e.entry;
    }
    EXPECT_EQ(static_cast<void*>(&Core()), loadIn->core);
    EXPECT_EQ(&FlatPluginEvent, loadIn->eventEntry);
}

// Events raised while plugins load and open wait until every plugin is
// open, and then come in the order raised, ahead of the status report.
TEST_F(CoreTest, EventsRaisedWhilePluginsLoadAndOpenAreDeliveredAfterEveryOpen)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    staging.AddPlugin("plugins", "c.so");
    auto results = std::make_shared<std::vector<int>>();
    ProbeBehaviour a = Probe(0x10);
    a.hook = [results](const ProbeCall& call, void*, void*) {
        // Load and Open run on the starting thread, one after the other.
        if (call.entry == kLoad)
            results->push_back(RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x5, "from-load", 9)));
        if (call.entry == kOpen)
            results->push_back(RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x5, "from-open", 9)));
    };
    ProbeBehaviour b = Probe(0x20);
    b.acceptsWrite = true;
    b.masks[1] = ~0ULL;
    Probes().Set("a.so", a);
    Probes().Set("b.so", b);
    Probes().Set("c.so", Probe(0x30));
    Start();
    // The report is queued after everything raised while starting.
    ASSERT_TRUE(coretest::WaitForCall([](const ProbeCall& call) {
        return call.plugin == "b.so" && call.entry == kIoctl && call.payload.find("<Modules>") != std::string::npos;
    }));
    EXPECT_EQ((std::vector<int>{EVR_OK, EVR_OK}), *results);

    uint64_t lastOpen = 0;
    for (const auto& open : CallsOf(kOpen))
        lastOpen = std::max(lastOpen, open.sequence);
    std::vector<std::string> toB;
    for (const auto& call : Probes().Calls()) {
        if (call.plugin == "b.so" && (call.entry == kWrite || call.entry == kIoctl)) {
            EXPECT_GT(call.sequence, lastOpen) << call.payload << " delivered before every plugin was open";
            toB.push_back(call.payload.find("<Modules>") != std::string::npos ? "report" : call.payload);
        }
    }
    // The scheduler's first documents may follow.
    ASSERT_LE(3u, toB.size());
    EXPECT_EQ((std::vector<std::string>{"from-load", "from-open", "report"}),
              std::vector<std::string>(toB.begin(), toB.begin() + 3));
}

// A plugin may export Load alone and still announce the other roles: it is
// kept, its author is told, and the core never calls what is not there.
TEST_F(CoreTest, PluginExportingOnlyLoadIsKeptAndNeverCalledThroughMissingEntries)
{
    staging.AddPlugin("plugins", "lo.so", PROBE_LOAD_ONLY_LIBRARY);
    staging.AddPlugin("plugins", "witness.so");
    ProbeBehaviour lo = Probe(0x10);
    lo.wantsWorker = lo.acceptsRead = lo.acceptsWrite = true;
    lo.masks.fill(~0ULL);
    ProbeBehaviour witness = Probe(0x20);
    witness.acceptsRead = witness.acceptsWrite = true;
    witness.masks.fill(~0ULL);
    Probes().Set("lo.so", lo);
    Probes().Set("witness.so", witness);
    Start();
    EXPECT_THAT(Core().PluginFileNames(), ElementsAre("lo.so", "witness.so"));

    // A subscribed event, a read request and a control event, each of which
    // reaches the witness and would reach lo.so through a missing entry.
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x77, EVF_CATEGORY_1, 0x5, "event", 5)));
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CATEGORY_1, 0x5, "request", 7, 9)));
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x77, EVF_CONTROL, 0x6, "control", 7)));
    ASSERT_TRUE(coretest::WaitForCall([](const ProbeCall& call) {
        return call.plugin == "witness.so" && call.entry == kWrite && call.payload == "event";
    }));
    ASSERT_TRUE(coretest::WaitForCall([](const ProbeCall& call) {
        return call.plugin == "witness.so" && call.entry == kRead && call.request == 9;
    }));
    ASSERT_TRUE(coretest::WaitForCall([](const ProbeCall& call) {
        return call.plugin == "witness.so" && call.entry == kIoctl && call.code == IOCTL_CONTROL;
    }));
    // The read request's thread leaves its provider registration on return.
    ASSERT_TRUE(Eventually([&] { return Core().ProviderCount() == 0; }));
    Stop();

    EXPECT_THAT(EntriesOf("lo.so"), ElementsAre(kLoad));
    EXPECT_THAT(Lifecycle("witness.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
    EXPECT_TRUE(log.Contains(wxLOG_Warning, "plugin lo.so announces entries it does not export: IOCTL, Read, Write"));
    EXPECT_NE(std::string::npos,
              staging.ReadFile("plugins.xml").find("<Plugin ID=\"16\" Filename=\"lo.so\" Opened=\"1\" OpenCode=\"0\""));
}

// Announcing nothing it lacks earns a plugin no warning.
TEST_F(CoreTest, PluginWithoutIoEntriesAnnouncingNoRoleIsNotWarnedAbout)
{
    staging.AddPlugin("plugins", "quiet.so", PROBE_WITHOUT_IO_LIBRARY);
    Probes().Set("quiet.so", Probe(0x10));
    Start();
    Stop();
    EXPECT_THAT(EntriesOf("quiet.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
    for (const auto& record : log.Records())
        EXPECT_EQ(std::string::npos, record.second.find("quiet.so")) << record.second;
}

TEST_F(CoreTest, ConstructorMakesTheCoreReachableFromTheEventEntry)
{
    dvrcore& made = Core();
    EXPECT_EQ(&made, g_pDVRCore.load());
}

TEST_F(CoreTest, StopOnNeverStartedCoreDoesNothing)
{
    staging.AddPlugin("plugins", "a.so");
    Probes().Set("a.so", Probe(0x10));
    Core().Stop();
    EXPECT_THAT(Probes().Calls(), IsEmpty());
    EXPECT_THAT(Core().PluginFileNames(), IsEmpty());
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_THAT(StagingEntries(staging.Path()), UnorderedElementsAre("plugins", "protected-plugins"));
}

// The host builds the core before it forks and the starting process
// destroys its copy unstarted: that must leave no trace.
TEST_F(CoreTest, DestroyingNeverStartedCoreLoadsNothingAndWritesNoFile)
{
    staging.AddPlugin("plugins", "a.so");
    Probes().Set("a.so", Probe(0x10));
    Core();
    core.reset();
    EXPECT_THAT(Probes().Calls(), IsEmpty());
    EXPECT_THAT(StagingEntries(staging.Path()), UnorderedElementsAre("plugins", "protected-plugins"));
}
