// What the core tells plugin authors, seen in its log: with the verbose
// switch, each refusal and each event it can make nothing of, once per
// plugin and kind, naming the plugin; always, exceptions out of any entry,
// slow calls on the event thread, buffers held past Close, providers kept
// waiting and events discarded at the stop. No result at the boundary
// changes.
#include "support/events_fixture.h"

#include "core/flat_plugin_event.h"
#include "workers/entry_call.h"
#include "workers/fatal_signal.h"

#include <gmock/gmock.h>

#include <csignal>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace events_test {
namespace {

const uint64_t kCamera = 0x100;
const uint64_t kKeeper = 0x200;
const uint64_t kOther = 0x300;
const uint64_t kLiveFrame = EVENT_ID_LIVE_STREAM | 0x100;

class DiagnosticsTest : public EventsTest {
protected:
    void SetUp() override
    {
        EventsTest::SetUp();
        wxLog::SetVerbose(true);
    }
    void TearDown() override
    {
        EventsTest::TearDown();
        wxLog::SetVerbose(false);
    }

    std::vector<std::string> Lines(wxLogLevel level) const
    {
        std::vector<std::string> lines;
        for (const auto& record : log.Records()) {
            if (record.first == level)
                lines.push_back(record.second);
        }
        return lines;
    }
    bool Logs(wxLogLevel level, const std::string& line) const
    {
        return Eventually([&] { return log.Contains(level, line); });
    }

    // A plugin whose Read of read request `request` (category 1) raises
    // what the test hands the driver.
    std::shared_ptr<ProviderDriver> AddProvider(const std::string& name, uint64_t id, uint64_t request)
    {
        auto driver = std::make_shared<ProviderDriver>();
        ProbeBehaviour reader = Probe(id);
        reader.acceptsRead = true;
        reader.masks[1] = ~0ULL;
        reader.hook = [driver, request](const ProbeCall& call, void*, void*) {
            if (call.entry == kRead && call.request == request)
                driver->Serve();
        };
        AddProbe(name, reader);
        return driver;
    }

    // Keeps every payload it is given through Write, in category 1.
    static ProbeBehaviour Keeper(uint64_t id)
    {
        ProbeBehaviour keeper = Subscriber(id, 1);
        keeper.hook = [](const ProbeCall& call, void*, void* out) {
            if (call.entry == kWrite)
                static_cast<_PIWriteOut*>(out)->keep = 1;
        };
        return keeper;
    }
};

TEST_F(DiagnosticsTest, EachRefusalOncePerPluginAndReason)
{
    AddProbe("camera.so", Probe(kCamera));
    StartCore();
    const char frame[] = "frame";
    auto live = [&](uint8_t keyFrame) {
        _EventParmsIn event = Event(kCamera, EVF_CATEGORY_0, kLiveFrame, frame);
        event.keyFrame = keyFrame;
        return RaiseEvent(event);
    };
    EXPECT_EQ(EVR_NO_KEY_FRAME, live(0));
    EXPECT_EQ(EVR_NO_KEY_FRAME, live(0));
    EXPECT_EQ(EVR_OK, live(1));
    for (int n = 0; n < 766; ++n)
        ASSERT_EQ(EVR_OK, live(0));
    EXPECT_EQ(EVR_STREAM_OVERRUN, live(0));
    Core().Throttle(true, 1700000000);
    EXPECT_EQ(EVR_THROTTLED, live(1));
    Core().Throttle(false, 1700000000);
    _EventParmsIn negative = Event(kCamera, EVF_CATEGORY_1, 0x5, frame);
    negative.length = -1;
    EXPECT_EQ(EVR_NO_MEMORY, RaiseEvent(negative));
    EXPECT_EQ(EVR_REFUSED, RaiseEvent(Event(kCamera, EVF_CATEGORY_1, 0x5, frame, 7)));

    EXPECT_THAT(Lines(wxLOG_Info),
                testing::UnorderedElementsAre(
                    "plugin camera.so: event 0x01000100 refused: no key frame (EVR_NO_KEY_FRAME)",
                    "plugin camera.so: event 0x01000100 refused: stream overrun (EVR_STREAM_OVERRUN)",
                    "plugin camera.so: event 0x01000100 refused: throttled (EVR_THROTTLED)",
                    "plugin camera.so: event 0x00000005 refused: no memory (EVR_NO_MEMORY)",
                    "plugin camera.so: event 0x00000005 refused: not a provider (EVR_REFUSED)"));

    StopCore();
    EXPECT_EQ(EVR_REFUSED, RaiseEvent(Event(kCamera, EVF_CATEGORY_1, 0x5, frame)));
    EXPECT_TRUE(log.Contains(wxLOG_Info, "a plugin thread (source 0x00000100, which no plugin has): event 0x00000005 "
                                         "refused: core stopping (EVR_REFUSED)"));
}

// A provider's thread is its plugin's, whatever source it raises under.
TEST_F(DiagnosticsTest, AProviderIsNamedByItsThread)
{
    auto driver = AddProvider("reader.so", 0x400, 9);
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(0, EVF_CATEGORY_1, 0x5, nullptr, 9)));
    ASSERT_TRUE(driver->WaitServing());
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(0, EVF_CANCEL_READ, 0, nullptr, 9)));
    EXPECT_EQ(EVR_REFUSED, driver->Raise(Event(0x999, EVF_CATEGORY_2, 0x5, nullptr, 9), "answer"));
    driver->Finish();
    EXPECT_TRUE(Logs(wxLOG_Info, "plugin reader.so: event 0x00000005 refused: request cancelled (EVR_REFUSED)"));
}

TEST_F(DiagnosticsTest, ReleasesThatLetGoOfNothing)
{
    AddProbe("keeper.so", Keeper(kKeeper));
    AddProbe("other.so", Probe(kOther));
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(kOther, EVF_CATEGORY_1, 0x5, "kept")));
    ASSERT_TRUE(WaitForWrite("keeper.so", "kept"));
    const void* buffer = Writes("keeper.so").front().data;
    ASSERT_TRUE(Eventually([this] { return Core().HeldBuffers() == 1; }));

    EXPECT_EQ(EVR_OK, Release(kOther, buffer));
    EXPECT_EQ(EVR_OK, Release(CORE_ID, buffer));
    EXPECT_EQ(1u, Core().HeldBuffers()) << "neither stray release let go of the keeper's hold";
    EXPECT_EQ(EVR_OK, Release(kKeeper, buffer));
    EXPECT_EQ(EVR_OK, Release(kKeeper, buffer));
    EXPECT_EQ(EVR_OK, Release(kKeeper, nullptr));

    EXPECT_THAT(Lines(wxLOG_Info),
                testing::ElementsAre(
                    "plugin other.so: released a buffer that source 0x00000300 does not hold; it is held by keeper.so",
                    "a plugin thread: released a buffer under the core's identifier 0x80000000, which no plugin may "
                    "use; the core's hold stays",
                    "plugin keeper.so: released the same buffer twice under source 0x00000200",
                    "plugin keeper.so: released no buffer: the release's data is null"));
}

TEST_F(DiagnosticsTest, OddEventsThatPass)
{
    AddProbe("camera.so", Probe(kCamera));
    AddProbe("other.so", Probe(kOther));
    StartCore();
    struct Odd {
        _EventParmsIn event;
        int32_t answerVersion;
        const char* line;
    };
    const Odd odds[] = {
        {Event(kCamera, EVF_RELEASE | EVF_CATEGORY_1, 0x5), 1,
         "plugin camera.so: flags 0x202 hold EVF_RELEASE among other bits, so the event is no release: it was queued "
         "as an event; a release's flags are EVF_RELEASE (0x200) alone"},
        {Event(0, EVF_CANCEL_READ | EVF_CATEGORY_1, 0x5, nullptr, 9), 1,
         "a plugin thread: flags 0x1002 hold EVF_CANCEL_READ among other bits, so the event is no cancel: it was "
         "taken for a read request; a cancel's flags are EVF_CANCEL_READ (0x1000) alone, with source 0"},
        {Event(kCamera, EVF_CANCEL_READ, 0x5), 1,
         "plugin camera.so: a cancel (EVF_CANCEL_READ) with source 0x00000100 is no cancel: it was queued as an "
         "event; a cancel's source is 0"},
        {Event(kCamera, EVF_CATEGORY_1, 0), 1,
         "plugin camera.so: event identifier 0, which every mask takes: the event reaches every plugin that takes "
         "Write"},
        {Event(0, EVF_CATEGORY_1, 0, nullptr, 9), 1,
         "a plugin thread: read request with event identifier 0, which every mask takes"},
        {Event(0, EVF_CATEGORY_1, 0x5), 1,
         "a plugin thread: an event with source 0 is a read request, but its request number is 0; an event's source "
         "is its sender's identifier, and a read request needs a number of its own"},
        {Event(kOther, EVF_CATEGORY_1, 0x5), 2,
         "plugin other.so: result record of size 12, version 2 (the boundary's is size 12, version 1)"},
    };
    for (const auto& odd : odds) {
        _EventParmsOut out{};
        out.size = sizeof(out);
        out.version = odd.answerVersion;
        out.result = 12345;
        _EventParmsIn event = odd.event;
        FlatPluginEvent(&event, &out);
        EXPECT_EQ(EVR_OK, out.result) << odd.line;
        EXPECT_TRUE(log.Contains(wxLOG_Info, odd.line)) << odd.line;
    }
    _EventParmsIn shortRecord = Event(kCamera, EVF_CATEGORY_1, 0x5);
    shortRecord.size = 200;
    EXPECT_EQ(EVR_OK, RaiseEvent(shortRecord));
    EXPECT_TRUE(log.Contains(wxLOG_Info, "plugin camera.so: event record of size 200, version 1 (the boundary's is "
                                         "size 224, version 1)"));
    EXPECT_EQ(Lines(wxLOG_Info).size(), std::size(odds) + 1);
}

// A read request raised in a plugin's Read names that plugin, though its
// source is 0.
TEST_F(DiagnosticsTest, AnEventFromInsideAnEntryIsNamedAfterItsPlugin)
{
    ProbeBehaviour reader = Probe(0x400);
    reader.acceptsRead = true;
    reader.hook = [](const ProbeCall& call, void*, void*) {
        if (call.entry == kRead)
            RaiseEvent(Event(0, EVF_CATEGORY_1, 0x5));
    };
    AddProbe("reader.so", reader);
    StartCore();
    EXPECT_TRUE(Logs(wxLOG_Info, "plugin reader.so: an event with source 0 is a read request, but its request "
                                 "number is 0; an event's source is its sender's identifier, and a read request "
                                 "needs a number of its own"));
}

TEST_F(DiagnosticsTest, NothingWithoutTheVerboseSwitch)
{
    wxLog::SetVerbose(false);
    AddProbe("camera.so", Probe(kCamera));
    StartCore();
    EXPECT_EQ(EVR_NO_KEY_FRAME, RaiseEvent(Event(kCamera, EVF_CATEGORY_0, kLiveFrame, "frame")));
    EXPECT_EQ(EVR_OK, Release(kCamera, "never held"));
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(kCamera, EVF_CATEGORY_1, 0)));
    EXPECT_TRUE(Drain());
    StopCore();
    EXPECT_THAT(Lines(wxLOG_Info), testing::IsEmpty());
}

// Every entry the core calls is guarded: what it throws is logged, the call
// counts as failed, and the service goes on.
TEST_F(DiagnosticsTest, ExceptionsOutOfEveryEntry)
{
    struct Thrower {
        const char* plugin;
        ProbeEntry entry;
        uint32_t code;  // IOCTL only
        const char* line;
    };
    const Thrower throwers[] = {
        {"load.so", kLoad, 0, "plugin load.so: its Load threw std::runtime_error: no"},
        {"open.so", kOpen, 0, "plugin open.so: its Open threw std::runtime_error: no; the call counts as failed"},
        {"write.so", kWrite, 0, "plugin write.so: its Write threw std::runtime_error: no; the call counts as failed"},
        {"ioctl.so", kIoctl, IOCTL_BROADCAST,
         "plugin ioctl.so: its IOCTL threw std::runtime_error: no; the call counts as failed"},
        {"worker.so", kIoctl, IOCTL_WORKER,
         "plugin worker.so: its worker call threw std::runtime_error: no; the call counts as failed"},
        {"read.so", kRead, 0, "plugin read.so: its Read threw std::runtime_error: no; the call counts as failed"},
        {"close.so", kClose, 0, "plugin close.so: its Close threw std::runtime_error: no; the call counts as failed"},
        {"unload.so", kUnload, 0,
         "plugin unload.so: its Unload threw std::runtime_error: no; the call counts as failed"},
    };
    uint64_t id = 0x1000;
    for (const auto& thrower : throwers) {
        ProbeBehaviour behaviour = Subscriber(++id, 1);
        behaviour.acceptsRead = true;
        behaviour.wantsWorker = true;
        behaviour.hook = [thrower](const ProbeCall& call, void*, void* out) {
            if (call.entry != thrower.entry || (thrower.entry == kIoctl && call.code != thrower.code))
                return;
            if (call.entry == kWrite)
                static_cast<_PIWriteOut*>(out)->keep = 1;  // not taken: the call failed
            throw std::runtime_error("no");
        };
        AddProbe(thrower.plugin, behaviour);
    }
    ProbeBehaviour integer = Subscriber(++id, 1);
    integer.hook = [](const ProbeCall& call, void*, void* out) {
        if (call.entry != kWrite)
            return;
        static_cast<_PIWriteOut*>(out)->keep = 1;
        throw 7;
    };
    AddProbe("integer.so", integer);
    probes.erase(probes.begin());  // load.so is refused: it takes no part in draining
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(kOther, EVF_CATEGORY_1, 0x5, "payload")));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(Logs(wxLOG_Error, "plugin integer.so: its Write threw an exception of type int; the call counts as "
                                  "failed"));
    // The drain's own marker may still be in delivery.
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; })) << "a call that threw keeps nothing";
    EXPECT_THAT(staging.ReadFile("plugins.xml"), testing::HasSubstr("Filename=\"open.so\" Opened=\"1\" OpenCode=\"-1\""));
    StopCore();
    for (const auto& thrower : throwers)
        EXPECT_TRUE(Logs(wxLOG_Error, thrower.line)) << thrower.line;
}

TEST_F(DiagnosticsTest, SlowWriteOnTheEventThread)
{
    ProbeBehaviour slow = Subscriber(kKeeper, 1);
    slow.hook = [](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    AddProbe("slow.so", slow);
    StartCore();
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(EVR_OK, RaiseEvent(Event(kOther, EVF_CATEGORY_1, 0x5)));
    ASSERT_TRUE(Drain());
    const std::vector<std::string> warnings = Lines(wxLOG_Warning);
    ASSERT_EQ(1u, warnings.size()) << "once a minute at most";
    EXPECT_TRUE(std::regex_match(warnings.front(),
                                 std::regex("plugin slow\\.so: its Write took [0-9]+ ms on the event thread, and every "
                                            "other plugin's events waited \\(the budget is 250 ms\\)")))
        << warnings.front();
}

TEST_F(DiagnosticsTest, BuffersHeldAfterClose)
{
    AddProbe("keeper.so", Keeper(kKeeper));
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(kOther, EVF_CATEGORY_1, 0x5, "kept")));
    ASSERT_TRUE(WaitForWrite("keeper.so", "kept"));
    StopCore();
    EXPECT_THAT(Lines(wxLOG_Warning),
                testing::ElementsAre("plugin keeper.so still holds 1 buffer after its Close; a kept buffer is to be "
                                     "released (EVF_RELEASE) by then"));
}

TEST_F(DiagnosticsTest, AProviderKeptWaitingNamesWhoHoldsItsPayload)
{
    auto driver = AddProvider("reader.so", 0x400, 9);
    AddProbe("keeper.so", Keeper(kKeeper));
    Core().UseProviderLongWait(100);
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(Event(0, EVF_CATEGORY_1, 0x5, nullptr, 9)));
    ASSERT_TRUE(driver->WaitServing());
    ASSERT_EQ(EVR_OK, driver->Raise(Event(0x400, EVF_CATEGORY_1, 0x5, nullptr, 9), "first"));
    ASSERT_TRUE(WaitForWrite("keeper.so", "first"));
    const size_t second = driver->Post(Event(0x400, EVF_CATEGORY_1, 0x5, nullptr, 9), "second");
    EXPECT_TRUE(Logs(wxLOG_Warning, "plugin reader.so has waited 0.1 s to hand over its next payload for request "
                                    "0x9; its last payload is still held by keeper.so"));
    EXPECT_FALSE(driver->Returned(second)) << "the wait goes on";
    EXPECT_EQ(EVR_OK, Release(kKeeper, Writes("keeper.so").front().data));
    EXPECT_TRUE(driver->WaitReturned(second));
    EXPECT_EQ(EVR_OK, driver->Result(second));
    driver->Finish();
}

TEST_F(DiagnosticsTest, EventsDiscardedAtTheStop)
{
    ProbeBehaviour late = Probe(kCamera);
    late.hook = [](const ProbeCall& call, void*, void*) {
        if (call.entry == kClose) {
            for (int n = 0; n < 3; ++n)
                RaiseEvent(Event(kCamera, EVF_CATEGORY_1, 0x5));
        }
    };
    AddProbe("late.so", late);
    StartCore();
    StopCore();
    EXPECT_THAT(Lines(wxLOG_Warning),
                testing::ElementsAre("3 events were discarded undelivered at the stop: raised after delivery had ended"));
}

int Crash(void*, void*)
{
    raise(SIGSEGV);
    return 0;
}

// The report of a fatal signal runs in the dying process: a child of the test.
TEST(FatalSignal, NamesThePluginAndEntryAndTakesItsDefaultCourse)
{
    if (!zq::ReportFatalSignals("diagnostics_test"))
        GTEST_SKIP() << "a sanitizer build keeps its own handlers";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zq::CallEntry({"crash.so", "Write", false}, &Crash, nullptr, nullptr, [](const std::string&) {});
        },
        testing::KilledBySignal(SIGSEGV), "^diagnostics_test: fatal signal SIGSEGV in plugin crash\\.so, in its Write\n$");
    EXPECT_EXIT(abort(), testing::KilledBySignal(SIGABRT),
                "^diagnostics_test: fatal signal SIGABRT outside any plugin entry \\(in the core, or on a thread a "
                "plugin started\\)\n$");
}

}  // namespace
}  // namespace events_test
