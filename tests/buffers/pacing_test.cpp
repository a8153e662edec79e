// Provider pacing and shared payload buffers: a provider has one payload in
// flight, a payload lives until its last holder lets go, and stray releases
// free nothing.
#include "support/events_fixture.h"

#include <test_points.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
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

// The payload copies the core gave back to the heap since the last Forget(),
// by address: a release frees one, and so lets its provider go, before it
// returns, so the test sees at once whether it did.
struct FreedPayloads {
    static void Release(void* block)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            freed.insert(block);
        }
        free(block);
    }
    static bool Freed(const void* block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return freed.count(const_cast<void*>(block)) != 0;
    }
    static void Forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        freed.clear();
    }

    static std::mutex mutex;
    static std::set<void*> freed;
};
std::mutex FreedPayloads::mutex;
std::set<void*> FreedPayloads::freed;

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
        Core().UsePayloadHeap(&malloc, &FreedPayloads::Release);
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
        FreedPayloads::Forget();
        return buffer;
    }

    // Has the provider raise a payload that must wait for the one in flight;
    // returns its ticket once the provider has found that it must wait.
    size_t PostWaiting(const std::string& text)
    {
        pt::test_points::HoldNext(kAboutToWait);
        const size_t ticket = Driver().Post(Payload(), text);
        EXPECT_TRUE(pt::test_points::WaitHeld(kAboutToWait)) << text << " did not wait for the payload in flight";
        pt::test_points::Release(kAboutToWait);
        return ticket;
    }

    static bool Freed(const void* buffer) { return FreedPayloads::Freed(buffer); }
    static int Cancel() { return RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, kRequest)); }

    std::shared_ptr<std::vector<std::shared_ptr<ProviderDriver>>> drivers;
};

TEST_F(PacingTest, SecondPayloadWaitsUntilEveryHolderReleasedTheFirst)
{
    Begin();
    const void* first = HandOverKeptPayload();
    const size_t second = PostWaiting("two");

    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(1u, Core().HeldBuffers());
    EXPECT_FALSE(Freed(first)) << "freed, and its provider let go, while keeper2 still holds it";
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
    const size_t second = PostWaiting("two");

    char neverDelivered[8] = {};
    EXPECT_EQ(EVR_OK, Release(kBystander, first));       // holds nothing
    EXPECT_EQ(EVR_OK, Release(0, first));                // 0x200 with source 0 is a release too
    EXPECT_EQ(EVR_OK, Release(CORE_ID, first));          // the core's identity
    EXPECT_EQ(EVR_OK, Release(kKeeper1, neverDelivered)); // freeing it would corrupt the stack
    EXPECT_EQ(2u, Core().HeldBuffers());
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));         // twice
    EXPECT_EQ(1u, Core().HeldBuffers());
    EXPECT_FALSE(Freed(first)) << "a stray release freed a payload that keeper2 still holds";
    EXPECT_FALSE(Driver().Returned(second));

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

// The provider thread outlives a cancel of its request and goes on serving it
// once the identifier is requested again: its next payload must still wait
// for the one in flight.
TEST_F(PacingTest, CancelWithoutWaiterKeepsOnePayloadInFlightAfterReactivation)
{
    Begin();
    const void* first = HandOverKeptPayload();
    EXPECT_EQ(EVR_OK, Cancel());
    ASSERT_EQ(EVR_OK, RequestRead());
    ASSERT_TRUE(Driver(1).WaitServing());

    const size_t second = PostWaiting("two");
    EXPECT_FALSE(Driver().Returned(second)) << "a second payload went out while the first is still held";

    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_OK, Driver().Result(second));
    Driver().Finish();
    Driver(1).Finish();
}

// A cancel wakes the waiting provider; before it looks again the identifier
// is requested anew and its payload in flight is freed, which wakes it once
// more. The cancel belongs to the wait it woke, and the wake-up left over
// must not add up with anything to let two payloads out.
TEST_F(PacingTest, CancelAndReuseAroundAWakingProviderLetNoSecondPayloadOut)
{
    Begin();
    const void* first = HandOverKeptPayload();
    pt::test_points::HoldNext(kAboutToWait);
    const size_t second = Driver().Post(Payload(), "keep-2");
    ASSERT_TRUE(pt::test_points::WaitHeld(kAboutToWait));
    pt::test_points::HoldNext(kWoken);
    pt::test_points::Release(kAboutToWait);
    EXPECT_EQ(EVR_OK, Cancel());
    ASSERT_TRUE(pt::test_points::WaitHeld(kWoken));
    ASSERT_EQ(EVR_OK, RequestRead());
    ASSERT_TRUE(Driver(1).WaitServing());
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    pt::test_points::Release(kWoken);
    ASSERT_TRUE(Driver().WaitReturned(second));
    EXPECT_EQ(EVR_REFUSED, Driver().Result(second)) << "the cancel did not refuse the wait it woke";

    // Nothing is in flight now: the third payload goes out at once, and the
    // fourth wakes on the left-over wake-up, looks, and waits again.
    const void* third = HandOverKeptPayload("keep-3");
    pt::test_points::HoldNext(kWoken);
    const size_t fourth = Driver().Post(Payload(), "four");
    ASSERT_TRUE(pt::test_points::WaitHeld(kWoken));
    pt::test_points::HoldNext(kAboutToWait);
    pt::test_points::Release(kWoken);
    EXPECT_TRUE(pt::test_points::WaitHeld(kAboutToWait)) << "the fourth payload went out while the third is held";
    pt::test_points::Release(kAboutToWait);

    EXPECT_EQ(EVR_OK, Release(kKeeper1, third));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, third));
    ASSERT_TRUE(Driver().WaitReturned(fourth));
    EXPECT_EQ(EVR_OK, Driver().Result(fourth));
    Driver().Finish();
    Driver(1).Finish();
}

// A provider waiting to hand over is woken and refused by a cancel of its
// request and by the stop: once asleep, and also when the cancel or stop
// lands between its decision to wait and its sleep (checking and starting
// to wait are one step). Either way it has been seen deciding to wait first.
struct WakeCase {
    const char* name;
    bool stop;       // else a cancel of its request
    bool asleep;     // else held between its decision and its sleep until then
};

void PrintTo(const WakeCase& wakeCase, std::ostream* out) { *out << wakeCase.name; }

class WaitingProviderTest : public PacingTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WaitingProviderTest, IsWokenAndRefused)
{
    Begin();
    const void* first = HandOverKeptPayload();
    pt::test_points::HoldNext(kAboutToWait);
    const size_t second = Driver().Post(Payload(), "two");
    ASSERT_TRUE(pt::test_points::WaitHeld(kAboutToWait));
    Driver().Finish();  // ends the Read call once the waiting event returns
    if (GetParam().asleep)
        pt::test_points::Release(kAboutToWait);

    std::thread waker([this] {
        if (GetParam().stop)
            Stop();
        else
            EXPECT_EQ(EVR_OK, Cancel());
    });
    if (!GetParam().asleep) {
        // A cancel has done its part once it returns; the stop closes the
        // plugins only after it has woken the waiting providers, and waits
        // for their calls to end before it unloads them.
        if (GetParam().stop) {
            EXPECT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
                return std::any_of(calls.begin(), calls.end(),
                                   [](const ProbeCall& call) { return call.entry == kClose; });
            }));
        } else {
            waker.join();
        }
        pt::test_points::Release(kAboutToWait);
    }
    const bool returned = Driver().WaitReturned(second);
    if (waker.joinable())
        waker.join();
    ASSERT_TRUE(returned) << "the waiting provider was not woken";
    EXPECT_EQ(EVR_REFUSED, Driver().Result(second));
    EXPECT_TRUE(Eventually([this] { return Core().ProviderCount() == 0; }));
    EXPECT_FALSE(log.Contains(
        wxLOG_Warning, "plugin provider.so still runs 1 worker calls after its Unload; its library stays loaded"));
    // A stop frees what the plugins kept, their calls having ended; releasing
    // it afterwards is safe and frees nothing twice.
    if (GetParam().stop) {
        EXPECT_EQ(0u, Core().HeldBuffers());
    }
    EXPECT_EQ(EVR_OK, Release(kKeeper1, first));
    EXPECT_EQ(EVR_OK, Release(kKeeper2, first));
    EXPECT_EQ(0u, Core().HeldBuffers());
    if (!GetParam().stop) {
        ASSERT_TRUE(Drain());
        EXPECT_FALSE(HasWrite(Probes().Calls(), "keeper1.so", "two"));
    }
}

INSTANTIATE_TEST_SUITE_P(Wakes, WaitingProviderTest,
                         ::testing::Values(WakeCase{"CancelWhileAsleep", false, true},
                                           WakeCase{"CancelBeforeItSleeps", false, false},
                                           WakeCase{"StopWhileAsleep", true, true},
                                           WakeCase{"StopBeforeItSleeps", true, false}),
                         [](const ::testing::TestParamInfo<WakeCase>& param) { return param.param.name; });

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
