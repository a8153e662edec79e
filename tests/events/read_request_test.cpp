// Read requests: offered to every serving plugin on a thread of its own,
// cancelled and re-activated by identifier; events carrying a request are
// taken only from the threads that serve one.
#include "support/events_fixture.h"

#include <atomic>
#include <cstring>
#include <set>

namespace events_test {
namespace {

// The request identifier that the read tests raise, serve and cancel.
const uint64_t kRequest = 0x77;
const uint64_t kServedId = 0x5;  // only reader2 serves it

class ReadRequestTest : public EventsTest {
protected:
    // reader1 serves the request form of EVENT_ID_XML, reader2 everything of
    // category 1; wrongForm has the queued form of EVENT_ID_XML, noRead a
    // matching mask but serves no reads; sub takes category 2 by Write.
    void SetUp() override
    {
        EventsTest::SetUp();
        // The masks all sit in category 1. Which identifier form each one matches is checked by
        // ForReadRequestsOnlyTheCategoryBitsCount.
        behaviours["reader1.so"] = Reader(0x31, 0x800010);
        behaviours["reader2.so"] = Reader(0x32, ~0ULL);
        behaviours["wrongform.so"] = Reader(0x33, 0x2000010);
        // noread.so keeps its all-ones mask but accepts no read, so it is never offered one.
        behaviours["noread.so"] = Reader(0x34, ~0ULL);
        behaviours["noread.so"].acceptsRead = false;
        // sub.so records which category-2 events were delivered.
        behaviours["sub.so"] = Subscriber(0x40, 2);
    }

    // As with the delivery tests, any hook edits to behaviours must come before this call.
    void Begin()
    {
        for (const auto& entry : behaviours)
            AddProbe(entry.first, entry.second);
        StartCore();
    }

    // A probe that serves reads and has a mask only in category 1.
    static ProbeBehaviour Reader(uint64_t id, uint64_t mask)
    {
        ProbeBehaviour behaviour = Probe(id);
        behaviour.acceptsRead = true;
        behaviour.masks[1] = mask;
        return behaviour;
    }

    // Scans every recorded call. Request 0 would also pick up the scheduler's standing reads,
    // which carry no request.
    static std::vector<ProbeCall> ReadsOf(uint64_t request)
    {
        std::vector<ProbeCall> reads;
        for (const auto& call : Probes().Calls()) {
            if (call.entry == kRead && call.request == request)
                reads.push_back(call);
        }
        return reads;
    }

    // A read request is raised from source 0 with the request identifier as the last argument of
    // MakeEvent.
    static int ReadRequest(uint64_t flags, uint64_t eventId, uint64_t request, const void* data = nullptr,
                           int32_t length = 0)
    {
        return RaiseEvent(MakeEvent(0, flags, eventId, data, length, request));
    }

    // A cancel needs EVF_CANCEL_READ alone and source 0. With another flag bit or a sender, the
    // event is no cancel.
    static int Cancel(uint64_t request) { return RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, request)); }

    std::map<std::string, ProbeBehaviour> behaviours;
};

TEST_F(ReadRequestTest, EveryServingPluginReadsOnAThreadOfItsOwnWithItsOwnCopy)
{
    // The go gate holds both reads open at once. The map records what each reader saw after the
    // caller's buffer was overwritten.
    struct Shared {
        Gate go;
        std::mutex mutex;
        std::map<std::string, std::string> dataAfterCallerReused;
    };
    auto shared = std::make_shared<Shared>();
    for (auto& entry : behaviours) {
        // The hook is installed on every plugin, so any extra reader would show up too. It acts
        // only on reads of kRequest.
        entry.second.hook = [shared](const ProbeCall& call, void* in, void*) {
            if (call.entry != kRead || call.request != kRequest)
                return;
            shared->go.Wait();
            const auto* read = static_cast<const _PIReadIn*>(in);
            // A negative length is read as empty.
            std::string now(static_cast<const char*>(read->data), read->length > 0 ? size_t(read->length) : 0);
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->dataAfterCallerReused[call.plugin] = now;
        };
    }
    Begin();
    // The standing reads must have settled first, so the worker count below sees only this
    // request's threads.
    ASSERT_TRUE(AwaitWorkers());  // the standing reads of the scheduler

    char payload[] = "abc";
    EXPECT_EQ(EVR_OK, ReadRequest(EVF_CATEGORY_1, EVENT_ID_XML, kRequest, payload, 3));
    // The router makes its threads before it returns, and both wait at the gate.
    EXPECT_EQ(2, Core().RunningWorkerCalls());
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        int reads = 0;
        for (const auto& call : calls)
            reads += call.entry == kRead && call.request == kRequest;
        return reads == 2;
    }));
    // The caller's buffer is overwritten while both reads are still blocked. Each reader must
    // still see "abc" from its own copy.
    memset(payload, 'x', 3);
    shared->go.Open();
    ASSERT_TRUE(AwaitWorkers());

    const auto reads = ReadsOf(kRequest);
    ASSERT_EQ(2u, reads.size());
    std::set<std::string> readers;
    for (const auto& read : reads) {
        readers.insert(read.plugin);
        EXPECT_EQ(40u, read.inSize);
        EXPECT_EQ(1u, read.inVersion);
        EXPECT_EQ(32u, read.outSize);
        EXPECT_EQ(1u, read.outVersion);
        // Reads are marked async, unlike the Write record, which carries 0.
        EXPECT_EQ(1, read.async);
        EXPECT_EQ(3, read.length);
        EXPECT_EQ("abc", read.payload);
        EXPECT_NE(static_cast<const void*>(payload), read.data);
        EXPECT_FALSE(pthread_equal(read.thread, pthread_self()));
        EXPECT_EQ("abc", shared->dataAfterCallerReused[read.plugin]);
    }
    // wrongform.so and noread.so are left out, so only the two serving plugins read.
    EXPECT_EQ((std::set<std::string>{"reader1.so", "reader2.so"}), readers);
    // Both were alive at once, so distinct threads and distinct copies.
    EXPECT_FALSE(pthread_equal(reads[0].thread, reads[1].thread));
    EXPECT_NE(reads[0].data, reads[1].data);
}

TEST_F(ReadRequestTest, RequestsThatStartNoReaderAreStillAccepted)
{
    Begin();
    ASSERT_TRUE(AwaitWorkers());
    char data[] = "abc";
    struct Row {
        const char* what;
        uint64_t flags;
        uint64_t eventId;
        const void* data;
        int32_t length;
        int result;
    };
    // None of these starts a reader. Category 3 has no mask in any reader, and a negative length
    // with data is refused, as it is for ordinary events.
    const Row rows[] = {
        {"category nobody serves", EVF_CATEGORY_3, kServedId, nullptr, 0, EVR_OK},
        {"no category at all", 0, 0, nullptr, 0, EVR_OK},
        {"broadcast and control bits alone", EVF_BROADCAST | EVF_CONTROL, 0, nullptr, 0, EVR_OK},
        {"negative length with data", EVF_CATEGORY_1, EVENT_ID_XML, data, -1, EVR_NO_MEMORY},
        {"exact release flag with source 0 is a release", EVF_RELEASE, 0, data, 3, EVR_OK},
        {"exact cancel flag", EVF_CANCEL_READ, 0, nullptr, 0, EVR_OK},
    };
    // A distinct request per row, from 0x101 upward, so any read would be attributed to its row.
    uint64_t request = 0x100;
    for (const Row& row : rows) {
        EXPECT_EQ(row.result, ReadRequest(row.flags, row.eventId, ++request, row.data, row.length)) << row.what;
        // Threads are counted from the moment the router makes them.
        EXPECT_EQ(0, Core().RunningWorkerCalls()) << row.what;
    }
    for (uint64_t n = 0x101; n <= request; ++n)
        EXPECT_TRUE(ReadsOf(n).empty()) << std::hex << n;
}

TEST_F(ReadRequestTest, ForReadRequestsOnlyTheCategoryBitsCount)
{
    Begin();
    const char payload[] = "read me";
    // The broadcast and control bits are ignored for a read request. Only category 1 decides who
    // reads.
    EXPECT_EQ(EVR_OK, ReadRequest(EVF_BROADCAST | EVF_CONTROL | EVF_CATEGORY_1, EVENT_ID_XML, kRequest, payload, 7));
    ASSERT_TRUE(AwaitWorkers());
    ASSERT_TRUE(Drain());
    // Who reads, not how many: with the identifier folded the wrong way,
    // wrongform.so would read in reader1.so's place.
    std::multiset<std::string> readers;
    for (const auto& read : ReadsOf(kRequest))
        readers.insert(read.plugin);
    // A multiset, so a duplicate read by the same plugin also fails.
    EXPECT_EQ((std::multiset<std::string>{"reader1.so", "reader2.so"}), readers);
    // The read request was not also delivered as a broadcast or control IOCTL.
    for (const auto& call : Probes().Calls())
        EXPECT_FALSE(call.entry == kIoctl && call.payload == payload) << call.plugin;
}

TEST_F(ReadRequestTest, CancelRefusesTheRequestsEventsUntilItIsRequestedAgain)
{
    // One driver per expected serve: the first request and the re-request. served counts how many
    // drivers have been used.
    auto drivers = std::make_shared<std::vector<std::shared_ptr<ProviderDriver>>>();
    drivers->push_back(std::make_shared<ProviderDriver>());
    drivers->push_back(std::make_shared<ProviderDriver>());
    auto served = std::make_shared<std::atomic<size_t>>(0);
    behaviours["reader2.so"].hook = [drivers, served](const ProbeCall& call, void*, void*) {
        // The guard stops a further read from indexing past the two drivers.
        if (call.entry == kRead && call.request == kRequest && *served < drivers->size())
            (*drivers)[(*served)++]->Serve();
    };
    Begin();
    ProviderDriver& first = *(*drivers)[0];
    ProviderDriver& second = *(*drivers)[1];
    auto event = [](uint64_t flags, uint64_t eventId, const char* payload = nullptr) {
        // Events from reader2.so's identifier carry kRequest, so they are accepted only from a
        // thread serving it.
        return Event(0x32, flags, eventId, payload, kRequest);
    };

    // Only reader2.so serves kServedId, so only the first driver is used here.
    ASSERT_EQ(EVR_OK, ReadRequest(EVF_CATEGORY_1, kServedId, kRequest));
    ASSERT_TRUE(first.WaitServing());
    EXPECT_EQ(EVR_OK, first.Raise(event(EVF_CATEGORY_2, 0x101)));
    // Not cancels: with another flag bit it is a read request, with a sender an
    // ordinary event (one that matches no category).
    EXPECT_EQ(EVR_OK, ReadRequest(EVF_CANCEL_READ | EVF_CATEGORY_3, 0, kRequest));
    EXPECT_EQ(EVR_OK, first.Raise(event(EVF_CANCEL_READ, 0x102)));
    EXPECT_EQ(EVR_OK, first.Raise(event(EVF_CATEGORY_2, 0x103)));

    // After the cancel, events carrying kRequest are refused from the serving thread too, with or
    // without payload.
    EXPECT_EQ(EVR_OK, Cancel(kRequest));
    EXPECT_EQ(EVR_REFUSED, first.Raise(event(EVF_CATEGORY_2, 0x104)));
    EXPECT_EQ(EVR_REFUSED, first.Raise(event(EVF_CATEGORY_2, 0x105, "with payload")));
    first.Finish();

    // Requesting again makes the request active once more, and reader2.so's next read is served by
    // the second driver.
    ASSERT_EQ(EVR_OK, ReadRequest(EVF_CATEGORY_1, kServedId, kRequest));
    ASSERT_TRUE(second.WaitServing());
    EXPECT_EQ(EVR_OK, second.Raise(event(EVF_CATEGORY_2, 0x106)));
    second.Finish();

    ASSERT_TRUE(AwaitWorkers());
    ASSERT_TRUE(Drain());
    std::vector<uint64_t> delivered;
    for (const auto& write : Writes("sub.so"))
        delivered.push_back(write.eventId);
    // 0x102 matched no category, and 0x104 and 0x105 were refused, so sub.so got only these three.
    EXPECT_EQ((std::vector<uint64_t>{0x101, 0x103, 0x106}), delivered);
    for (const auto& call : Probes().Calls())
        EXPECT_FALSE(call.entry == kWrite && call.eventId == 0x102) << call.plugin;
}

TEST_F(ReadRequestTest, EventWithARequestFromAThreadThatServesNoneIsRefused)
{
    // 12345 matches no result code, so a value left unchanged shows that hook never raised.
    struct Shared {
        std::atomic<int> fromStandingRead{12345};
        std::atomic<int> fromDelivery{12345};
        Gate standingReadRaised;
    };
    auto shared = std::make_shared<Shared>();
    auto driver = std::make_shared<ProviderDriver>();
    // The standing read carries request 0. An event with kRequest raised from it comes from a
    // worker thread that serves nothing.
    behaviours["reader1.so"].hook = [shared](const ProbeCall& call, void*, void*) {
        // The scheduler's standing read runs on a worker thread too, but serves no request.
        if (call.entry == kRead && call.request == 0) {
            shared->fromStandingRead = RaiseEvent(Event(0x31, EVF_CATEGORY_2, 0x201, nullptr, kRequest));
            shared->standingReadRaised.Open();
        }
    };
    behaviours["reader2.so"].hook = [driver](const ProbeCall& call, void*, void*) {
        if (call.entry == kRead && call.request == kRequest)
            driver->Serve();
    };
    // Raises from the handler's thread during a delivery. That thread serves no request either.
    behaviours["sub.so"].hook = [shared](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite && call.eventId == 0x202)
            shared->fromDelivery = RaiseEvent(Event(0x40, EVF_CATEGORY_2, 0x203, nullptr, kRequest));
    };
    Begin();
    ASSERT_EQ(EVR_OK, ReadRequest(EVF_CATEGORY_1, kServedId, kRequest));
    ASSERT_TRUE(driver->WaitServing());

    // The request is active and served, but not by these threads. (Without
    // payload, so that a thread wrongly taken for a provider cannot block.)
    EXPECT_EQ(EVR_REFUSED, RaiseEvent(Event(0x40, EVF_CATEGORY_2, 0x204, nullptr, kRequest)));
    // Carries no request, so it is accepted and its delivery runs sub.so's hook.
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(0x40, EVF_CATEGORY_2, 0x202, "trigger")));
    EXPECT_EQ(EVR_OK, driver->Raise(Event(0x32, EVF_CATEGORY_2, 0x205, "provider", kRequest)));
    driver->Finish();
    // Waits for the standing read's raise to finish before its result is checked.
    ASSERT_TRUE(shared->standingReadRaised.Wait());
    ASSERT_TRUE(AwaitWorkers());
    ASSERT_TRUE(Drain());

    EXPECT_EQ(EVR_REFUSED, shared->fromStandingRead.load());
    EXPECT_EQ(EVR_REFUSED, shared->fromDelivery.load());
    std::vector<uint64_t> delivered;
    for (const auto& write : Writes("sub.so"))
        delivered.push_back(write.eventId);
    // Only the trigger and the provider's event reached sub.so.
    EXPECT_EQ((std::vector<uint64_t>{0x202, 0x205}), delivered);
}

}  // namespace
}  // namespace events_test
