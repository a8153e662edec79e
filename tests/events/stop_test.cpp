// Events around the core's start and stop: refused while it is not running,
// and those still queued when it stops are freed without being delivered.
#include "support/events_fixture.h"

#include <tinyxml.h>

#include <test_points.h>

#include <atomic>
#include <thread>

namespace events_test {
namespace {

struct Kind {
    const char* what;
    _EventParmsIn event;
};

// Every kind of event that would be queued, with and without payload.
std::vector<Kind> QueuedKinds()
{
    _EventParmsIn keyFrame = Event(0x11, EVF_CATEGORY_0, EVENT_ID_LIVE_STREAM, "key");
    keyFrame.keyFrame = 1;
    return {
        {"event with payload", Event(0x10, EVF_CATEGORY_1, 0x5, "payload")},
        {"event without payload", Event(0x10, EVF_CATEGORY_1, 0x5)},
        {"live stream key frame", keyFrame},
        {"broadcast from the core", Event(CORE_ID, EVF_BROADCAST, EVENT_ID_XML, "<x />")},
        {"control event", Event(0x10, EVF_CONTROL, 0x5, "control")},
    };
}

class StopTest : public EventsTest {
protected:
    // Raises everything while the core does not run: queued kinds are refused,
    // the others do nothing, and nothing is left behind.
    void RaiseWhileNotRunning()
    {
        for (const Kind& kind : QueuedKinds())
            EXPECT_EQ(EVR_REFUSED, RaiseEvent(kind.event)) << kind.what;
        char buffer[4] = {};
        Release(0x10, buffer);
        RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, 0x77));
        RaiseEvent(MakeEvent(0, EVF_CATEGORY_1, 0x5, buffer, 4, 0x78));
        Core().Log("not running");
        TiXmlDocument document;
        document.InsertEndChild(TiXmlElement("Kelm"));
        Core().BroadcastXML(document, EVF_BROADCAST);
        EXPECT_EQ(0u, Core().QueuedEvents());
        EXPECT_EQ(0u, Core().HeldBuffers());
        EXPECT_EQ(0, Core().RunningWorkerCalls());
    }
};

TEST_F(StopTest, EventsBeforeStartAreRefusedAndNeverDelivered)
{
    ProbeBehaviour reader = Subscriber(0x10, 1);
    reader.acceptsRead = true;
    AddProbe("a.so", reader);
    Core();  // constructed, not started
    RaiseWhileNotRunning();

    StartCore();
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5, "after start")));
    ASSERT_TRUE(Drain());
    const auto writes = Writes("a.so");
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("after start", writes[0].payload);
}

TEST_F(StopTest, EventsAfterStopAreRefused)
{
    AddProbe("a.so", Subscriber(0x10, 1));
    StartCore();
    StopCore();
    RaiseWhileNotRunning();
}

// What was queued when the stop came is delivered, the plugins being still
// open; what was raised after it, even by a plugin the handler is calling,
// is freed undelivered.
TEST_F(StopTest, EventsQueuedBeforeTheStopAreDeliveredLaterOnesFreed)
{
    const char* const kStopRequested = "event handler: stop requested";
    struct Shared {
        Gate entered;
        Gate stopRequested;
        std::atomic<int> whileStopping{12345};
        std::atomic<int> fromClose{12345};
        std::atomic<int> fromUnload{12345};
    };
    auto shared = std::make_shared<Shared>();
    ProbeBehaviour blocker = Subscriber(0x90, 1);
    blocker.hook = [shared](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite && call.payload == "block") {
            shared->entered.Open();
            shared->stopRequested.Wait();
            shared->whileStopping = RaiseEvent(Event(0x90, EVF_CATEGORY_1, 0x5, "raised while stopping"));
        } else if (call.entry == kClose) {
            shared->fromClose = RaiseEvent(Event(0x90, EVF_CATEGORY_1, 0x5, "raised in Close"));
        } else if (call.entry == kUnload) {
            shared->fromUnload = RaiseEvent(Event(0x90, EVF_CATEGORY_1, 0x5, "raised in Unload"));
        }
    };
    AddProbe("blocker.so", blocker);
    StartCore();

    EXPECT_EQ(EVR_OK, RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5, "block")));
    ASSERT_TRUE(shared->entered.Wait());
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5, "queued 1")));
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(CORE_ID, EVF_BROADCAST, 0x5, "queued 2")));
    pt::test_points::HoldNext(kStopRequested);
    std::thread stopper([this] { Stop(); });
    ASSERT_TRUE(pt::test_points::WaitHeld(kStopRequested));
    shared->stopRequested.Open();
    pt::test_points::Release(kStopRequested);
    stopper.join();

    EXPECT_EQ(EVR_OK, shared->whileStopping.load());
    EXPECT_EQ(EVR_OK, shared->fromClose.load());
    EXPECT_EQ(EVR_OK, shared->fromUnload.load());
    std::vector<std::string> delivered;
    for (const auto& call : Deliveries("blocker.so"))
        delivered.push_back(call.payload);
    EXPECT_EQ((std::vector<std::string>{"block", "queued 1", "queued 2"}), delivered);
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_EQ(0u, Core().HeldBuffers());
    EXPECT_EQ(EVR_REFUSED, RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5, "after stop")));
}

// A plugin thread that outlives its Unload may call the event entry after the
// host destroyed the core, even while it is being destroyed: refused, and no
// freed memory touched (the sanitizer builds would say).
TEST_F(StopTest, EventEntryCalledWhileAndAfterTheCoreIsDestroyedIsRefused)
{
    AddProbe("a.so", Subscriber(0x10, 1));
    StartCore();
    std::atomic<bool> destroyed{false};
    std::atomic<int> afterwards{-99};
    std::thread late([&] {
        const _EventParmsIn event = Event(0x10, EVF_CATEGORY_1, 0x5, "late");
        while (!destroyed.load())
            RaiseEvent(event);
        afterwards = RaiseEvent(event);
    });
    StopCore();
    core.reset();
    destroyed = true;
    late.join();
    EXPECT_EQ(EVR_REFUSED, afterwards.load());
}

// The core being destroyed sees a call that is inside the event entry and
// waits for it: the call goes on in a core that is still whole.
TEST_F(StopTest, DestroyingTheCoreWaitsForACallInsideTheEventEntry)
{
    const char* const kInside = "event entry: core found";
    const char* const kSeen = "event entry: a call is inside";
    AddProbe("a.so", Subscriber(0x10, 1));
    StartCore();
    StopCore();
    pt::test_points::HoldNext(kInside);
    std::atomic<int> result{-99};
    std::thread late([&] { result = RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5, "late")); });
    ASSERT_TRUE(pt::test_points::WaitHeld(kInside));
    pt::test_points::HoldNext(kSeen);
    std::thread destroyer([&] { core.reset(); });
    const bool seen = pt::test_points::WaitHeld(kSeen);
    pt::test_points::Release(kInside);
    pt::test_points::Release(kSeen);
    destroyer.join();
    late.join();
    EXPECT_TRUE(seen) << "the core was destroyed without waiting for the call inside the entry";
    EXPECT_EQ(EVR_REFUSED, result.load());
}

}  // namespace
}  // namespace events_test
