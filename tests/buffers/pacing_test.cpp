// Provider pacing and shared payload buffers: a provider has one payload in
// flight, a payload lives until its last holder lets go, and stray releases
// free nothing.
#include "support/events_fixture.h"

#include <test_points.h>

#include <atomic>
#include <thread>

namespace events_test {
namespace {

const uint64_t kRequest = 0x77;
const uint64_t kProvider = 0x30;
const uint64_t kKeeper1 = 0x41;
const uint64_t kKeeper2 = 0x42;
const uint64_t kBystander = 0x43;
const char* const kAboutToWait = "provider: about to wait";
const char* const kWoken = "provider: woken";

class PacingTest : public EventsTest {
protected:
    // The provider serves category-1 read requests, each Read call through
    // the next driver; both keepers take category 2 and keep payloads whose
    // text begins with "keep".
    void SetUp() override
    {
        EventsTest::SetUp();
        drivers = std::make_shared<std::vector<std::shared_ptr<ProviderDriver>>>();
        for (int n = 0; n < 2; ++n)
            drivers->push_back(std::make_shared<ProviderDriver>());
        auto served = std::make_shared<std::atomic<size_t>>(0);
        auto serving = drivers;
        ProbeBehaviour provider = Probe(kProvider);
        provider.acceptsRead = true;
        provider.masks[1] = ~0ULL;
        provider.hook = [serving, served](const ProbeCall& call, void*, void*) {
            if (call.entry == kRead && call.request == kRequest) {
                const size_t n = (*served)++;
                if (n < serving->size())
                    (*serving)[n]->Serve();
            }
        };
        AddProbe("provider.so", provider);
        AddProbe("keeper1.so", Keeper(kKeeper1));
        AddProbe("keeper2.so", Keeper(kKeeper2));
        AddProbe("bystander.so", Probe(kBystander));
    }

    static ProbeBehaviour Keeper(uint64_t id)
    {
        ProbeBehaviour behaviour = Subscriber(id, 2);
        behaviour.hook = [](const ProbeCall& call, void*, void* out) {
            if (call.entry == kWrite && call.payload.rfind("keep", 0) == 0)
                static_cast<_PIWriteOut*>(out)->keep = 1;
        };
        return behaviour;
    }

    // Starts the core and the first provider call.
    void Begin()
    {
        StartCore();
        ASSERT_EQ(EVR_OK, RequestRead());
        ASSERT_TRUE(Driver().WaitServing());
    }

    static int RequestRead() { return RaiseEvent(MakeEvent(0, EVF_CATEGORY_1, 0x5, nullptr, 0, kRequest)); }

    ProviderDriver& Driver(size_t n = 0) { return *(*drivers)[n]; }

    static _EventParmsIn Payload() { return Event(kProvider, EVF_CATEGORY_2, 0x5, nullptr, kRequest); }

    // Has the provider hand over a payload both keepers keep; returns the
    // buffer they were given.
    const void* HandOverKeptPayload(const std::string& text = "keep-1")
    {
        EXPECT_EQ(EVR_OK, Driver().Raise(Payload(), text));
        EXPECT_TRUE(WaitForWrite("keeper1.so", text) && WaitForWrite("keeper2.so", text));
        const void* buffer = nullptr;
        for (const auto& write : Writes("keeper1.so"))
            buffer = write.payload == text ? write.data : buffer;
        for (const auto& write : Writes("keeper2.so")) {
            if (write.payload == text) {
                EXPECT_EQ(buffer, write.data) << "one buffer shared by every plugin";
            }
        }
        EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 2; }));
        return buffer;
    }

    std::shared_ptr<std::vector<std::shared_ptr<ProviderDriver>>> drivers;
};

TEST_F(PacingTest, SecondPayloadWaitsUntilEveryHolderReleasedTheFirst)
{
    Begin();
    const void* first = HandOverKeptPayload();
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(Driver().WaitTaken(second));
    Settle();
    EXPECT_FALSE(Driver().Returned(second)) << "handed over while the first payload is held by two";

    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(1u, Core().HeldBuffers());
    Settle();
    EXPECT_FALSE(Driver().Returned(second)) << "handed over while the first payload is still held by one";

    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(second));
    EXPECT_TRUE(WaitForWrite("keeper1.so", "two"));
    Driver().Finish();
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; }));
}

TEST_F(PacingTest, StrayReleasesFreeNothing)
{
    Begin();
    const void* first = HandOverKeptPayload();
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(Driver().WaitTaken(second));

    char neverDelivered[8] = {};
    EXPECT_EQ(EVR_OK, Release(kBystander, first));       // holds nothing
    EXPECT_EQ(EVR_OK, Release(0, first));                // 0x200 with source 0 is a release too
    EXPECT_EQ(EVR_OK, Release(CORE_ID, first));          // the core's identity
    EXPECT_EQ(EVR_OK, Release(kKeeper1, neverDelivered)); // freeing it would corrupt the stack
    EXPECT_EQ(2u, Core().HeldBuffers());
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));         // twice
    EXPECT_EQ(1u, Core().HeldBuffers());
    Settle();
    EXPECT_FALSE(Driver().Returned(second)) << "a stray release freed a payload that keeper2 still holds";

    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(second));
    Driver().Finish();
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; }));
}

TEST_F(PacingTest, EventsWithoutPayloadNeverWait)
{
    Begin();
    const void* first = HandOverKeptPayload();
    EXPECT_EQ(EVR_OK, Driver().Raise(Payload()));
    EXPECT_EQ(EVR_OK, Driver().Raise(Payload()));
    EXPECT_EQ(2u, Core().HeldBuffers());  // the first payload is still out
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    Driver().Finish();
}

TEST_F(PacingTest, PayloadKeptByNobodyIsFreedRightAfterItsLastDelivery)
{
    Begin();
    const size_t first = Driver().Post(Payload(), "free-1");
    const size_t second = Driver().Post(Payload(), "free-2");
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(first));
    EXPECT_EQ(EVR_OK, Driver().Result(second));
    // The second hand-over waited for the first buffer to be freed, which
    // happens only after its last delivery.
    const uint64_t handedOver = Driver().SequenceAtReturn(second);
    for (const char* keeper : {"keeper1.so", "keeper2.so"}) {
        bool delivered = false;
        for (const auto& write : Writes(keeper)) {
            if (write.payload == "free-1")
                delivered = write.sequence <= handedOver;
        }
        EXPECT_TRUE(delivered) << keeper << " got the first payload only after it was freed";
    }
    Driver().Finish();
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; }));
}

TEST_F(PacingTest, CancelWakesAProviderWaitingToHandOver)
{
    Begin();
    const void* first = HandOverKeptPayload();
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(Driver().WaitTaken(second));
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, kRequest)));
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_REFUSED, Driver().Result(second));
    Driver().Finish();
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    EXPECT_EQ(0u, Core().HeldBuffers());
    ASSERT_TRUE(Drain());
    EXPECT_FALSE(HasWrite(Probes().Calls(), "keeper1.so", "two"));
}

// The provider thread outlives a cancel of its request and goes on serving it
// once the identifier is requested again: its next payload must still wait
// for the one in flight.
TEST_F(PacingTest, CancelWithoutWaiterKeepsOnePayloadInFlightAfterReactivation)
{
    Begin();
    const void* first = HandOverKeptPayload();
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, kRequest)));
    ASSERT_EQ(EVR_OK, RequestRead());
    ASSERT_TRUE(Driver(1).WaitServing());

    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(Driver().WaitTaken(second));
    Settle();
    EXPECT_FALSE(Driver().Returned(second)) << "a second payload went out while the first is still held";

    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(second));
    Driver().Finish();
    Driver(1).Finish();
}

TEST_F(PacingTest, StopWakesAProviderWaitingToHandOver)
{
    Begin();
    const void* first = HandOverKeptPayload();
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(Driver().WaitTaken(second));
    Driver().Finish();  // ends the Read call once the waiting event returns
    Stop();
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_REFUSED, Driver().Result(second));
    // Whether Stop already freed the kept payload or it is still held,
    // releasing it now is safe and leaves nothing held.
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    EXPECT_EQ(0u, Core().HeldBuffers());
}

// A stop that lands after the provider's checks and before it sleeps still
// wakes it: checking and starting to wait are one step.
TEST_F(PacingTest, StopBetweenTheProvidersCheckAndItsWaitStillWakesIt)
{
    Begin();
    const void* first = HandOverKeptPayload();
    pt::test_points::HoldNext(kAboutToWait);
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(pt::test_points::WaitHeld(kAboutToWait));
    Driver().Finish();
    std::thread stopper([this] { Stop(); });
    // Plugins are closed only once delivery has stopped and the waiting
    // providers have been woken.
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (call.entry == kClose)
                return true;
        return false;
    }));
    pt::test_points::Release(kAboutToWait);
    EXPECT_TRUE(Driver().WaitReturned(second, std::chrono::seconds(1)));
    stopper.join();
    EXPECT_EQ(EVR_REFUSED, Driver().Result(second));
    EXPECT_FALSE(log.Contains(wxLOG_Warning,
                              "plugin provider.so still runs 1 worker calls after its Unload; its library stays loaded"));
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
}

// A cancel wakes the waiting provider; before it looks again the identifier
// is requested anew and its payload in flight is freed. The wake-ups of the
// cancel and of the free must not add up to let two payloads out.
TEST_F(PacingTest, CancelAndReuseAroundAWakingProviderLetNoSecondPayloadOut)
{
    Begin();
    const void* first = HandOverKeptPayload();
    pt::test_points::HoldNext(kAboutToWait);
    const size_t second = Driver().Post(Payload(), "keep-2");
    ASSERT_TRUE(pt::test_points::WaitHeld(kAboutToWait));
    pt::test_points::HoldNext(kWoken);
    pt::test_points::Release(kAboutToWait);
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, kRequest)));
    ASSERT_TRUE(pt::test_points::WaitHeld(kWoken));
    ASSERT_EQ(EVR_OK, RequestRead());
    ASSERT_TRUE(Driver(1).WaitServing());
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    pt::test_points::Release(kWoken);
    ASSERT_TRUE(Driver().WaitReturned(second));

    const size_t third = Driver().Post(Payload(), "keep-3");
    ASSERT_TRUE(Driver().WaitTaken(third));
    Settle();
    const bool bothOut = Driver().Result(second) == EVR_OK && Driver().Returned(third);
    EXPECT_FALSE(bothOut) << "a third payload went out while the second is still held";
    // Whatever went out, give it back, so that the rest can end.
    ASSERT_TRUE(Drain());
    for (const auto& write : Writes("keeper1.so")) {
        if (write.payload != "keep-1") {
            Release(kKeeper1, write.data);
            Release(kKeeper2, write.data);
        }
    }
    EXPECT_TRUE(Driver().WaitReturned(third));
    Driver().Finish();
    Driver(1).Finish();
}

// A plugin that releases under the core's identity during a delivery must
// not free the buffer under the plugins still to be called.
TEST_F(PacingTest, ReleaseNamingTheCoreDuringADeliveryKeepsTheBufferForLaterPlugins)
{
    struct Shared {
        std::atomic<int> coreRelease{12345};
        std::atomic<int> ownRelease{12345};
        std::atomic<size_t> heldInLaterPlugin{0};
    };
    auto shared = std::make_shared<Shared>();
    ProbeBehaviour early = Subscriber(0x51, 2);
    early.hook = [shared](const ProbeCall& call, void* in, void*) {
        if (call.entry == kWrite && call.payload == "shared") {
            void* buffer = static_cast<_PIWriteIn*>(in)->data;
            shared->coreRelease = Release(CORE_ID, buffer);
            shared->ownRelease = Release(0x51, buffer);
        }
    };
    ProbeBehaviour late = Subscriber(0x52, 2);
    late.hook = [this, shared](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite && call.payload == "shared")
            shared->heldInLaterPlugin = Core().HeldBuffers();
    };
    AddProbe("a_early.so", early);  // the table is in file-name order
    AddProbe("z_late.so", late);
    Begin();

    const size_t first = Driver().Post(Payload(), "shared");
    const size_t second = Driver().Post(Payload(), "after");
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(first));
    EXPECT_EQ(EVR_OK, shared->coreRelease.load());
    EXPECT_EQ(EVR_OK, shared->ownRelease.load());
    ASSERT_TRUE(WaitForWrite("z_late.so", "shared"));
    // The core's hold and the late plugin's own.
    EXPECT_EQ(2u, shared->heldInLaterPlugin.load());
    // Freed, and the provider woken, only after the last plugin had it.
    for (const auto& write : Writes("z_late.so")) {
        if (write.payload == "shared") {
            EXPECT_LE(write.sequence, Driver().SequenceAtReturn(second));
        }
    }
    Driver().Finish();
}

}  // namespace
}  // namespace events_test
