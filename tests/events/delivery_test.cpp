// Delivery by the event handler thread: which entry of which plugin gets an
// event, the records it gets, and the order of deliveries.
#include "support/events_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace events_test {
namespace {

const uint64_t kA = 0x10;
const uint64_t kB = 0x20;
const uint64_t kC = 0x30;

// The three probe plugins are only described in behaviours until Begin loads them. A test can
// therefore change an entry, such as adding a hook, after SetUp and before Begin.
class DeliveryTest : public EventsTest {
protected:
    // a takes categories 0 and 1 by Write; b has a category-1 mask but takes
    // no Write; c takes category 2 by Write.
    void SetUp() override
    {
        EventsTest::SetUp();
        // Subscriber gives a.so its category-1 Write. Filling mask 0 as well makes a.so match
        // category-0 events too, which the category-0 row expects.
        ProbeBehaviour a = Subscriber(kA, 1);
        a.masks[0] = ~0ULL;
        // Probe alone does not make b.so accept Write. The category-1 mask therefore makes b.so
        // match category-1 events without receiving them, as in the row where b.so gets "-".
        ProbeBehaviour b = Probe(kB);
        b.masks[1] = ~0ULL;
        // The map is keyed by file name, so assigning behaviours["x"] before Begin replaces that
        // plugin or adds a new one.
        behaviours = {{"a.so", a}, {"b.so", b}, {"c.so", Subscriber(kC, 2)}};
    }

    // Every plugin must be added before StartCore runs, so all edits to behaviours have to come
    // before Begin.
    void Begin()
    {
        // A std::map iterates in key order, so plugins are added sorted by file name.
        for (const auto& entry : behaviours)
            AddProbe(entry.first, entry.second);
        StartCore();
    }

    // What one plugin got for one event: a Write, an IOCTL with its code, or
    // nothing ("-").
    static std::string Received(const std::string& plugin, const std::string& payload)
    {
        std::string received;
        // Deliveries are matched by payload, so each event under test needs a payload no other
        // event shares.
        for (const auto& call : Deliveries(plugin)) {
            if (call.payload != payload)
                continue;
            // Several deliveries of one event are joined with "+", for example "W+I2". A duplicate
            // delivery therefore fails a table cell that expects a single entry.
            received += received.empty() ? "" : "+";
            // For an IOCTL, the code follows "I". A broadcast read "I2" in the table and a control
            // event "I3".
            received += call.entry == kWrite ? "W" : "I" + std::to_string(call.code);
        }
        return received.empty() ? "-" : received;
    }

    std::map<std::string, ProbeBehaviour> behaviours;
};

TEST_F(DeliveryTest, FlagsChooseTheEntryAndTheCode)
{
    Begin();
    struct Row {
        uint64_t source;
        uint64_t flags;
        const char* a;
        const char* b;
        const char* c;
    };
    // How to read the table. Broadcast skips the sender. Control reaches every plugin, including
    // the sender and an unknown source. When both broadcast and control are set, the sender gets
    // the control code and the rest get the broadcast. Category bits give a Write only to plugins
    // that accept Write. An event with no flags reaches nobody.
    const Row rows[] = {
        {CORE_ID, EVF_BROADCAST, "I2", "I2", "I2"},
        {kA, EVF_BROADCAST, "-", "I2", "I2"},
        {kA, EVF_BROADCAST | EVF_CONTROL, "I3", "I2", "I2"},
        {kA, EVF_CONTROL, "I3", "I3", "I3"},
        {0x99, EVF_CONTROL, "I3", "I3", "I3"},
        {kA, EVF_BROADCAST | EVF_CATEGORY_1, "W", "I2", "I2"},  // the sender falls through to its subscription
        {CORE_ID, EVF_CONTROL | EVF_CATEGORY_1, "I3", "I3", "I3"},
        {0x99, EVF_CATEGORY_1, "W", "-", "-"},  // b matches but takes no Write
        {0x99, EVF_CATEGORY_1 | EVF_CATEGORY_2, "W", "-", "W"},
        {kA, EVF_CATEGORY_0 | EVF_RELEASE, "W", "-", "-"},  // 0x201 is an ordinary category-0 event
        {kA, EVF_CANCEL_READ, "-", "-", "-"},                 // with a sender: matches no category
        {kA, 0, "-", "-", "-"},
    };
    // Each row gets a distinct payload so its deliveries can be picked out afterwards. Every raise
    // is expected to succeed, even when the row expects no delivery at all.
    std::vector<std::string> payloads;
    for (size_t n = 0; n < sizeof(rows) / sizeof(rows[0]); ++n) {
        payloads.push_back("row-" + std::to_string(n));
        EXPECT_EQ(EVR_OK, RaiseEvent(Event(rows[n].source, rows[n].flags, 0x5, payloads[n].c_str()))) << n;
    }
    // Deliveries are read only after Drain has succeeded.
    ASSERT_TRUE(Drain());
    for (size_t n = 0; n < payloads.size(); ++n) {
        EXPECT_EQ(rows[n].a, Received("a.so", payloads[n])) << "row " << n;
        EXPECT_EQ(rows[n].b, Received("b.so", payloads[n])) << "row " << n;
        EXPECT_EQ(rows[n].c, Received("c.so", payloads[n])) << "row " << n;
    }
}

TEST_F(DeliveryTest, WriteRecordCarriesTheEventUnchanged)
{
    const uint64_t kMarked = 0x8123456789ABCDEFULL;  // bit 63 and class bits: passed on unfolded
    // The hook runs on the handler's thread, while the test thread reads the copies. The mutex
    // orders the two.
    struct Shared {
        std::mutex mutex;
        std::vector<uint8_t> in, out;
    };
    auto shared = std::make_shared<Shared>();
    // Only the Write of the marked event is captured. The record bytes are copied because the
    // pointers are valid only during the call.
    behaviours["a.so"].hook = [shared, kMarked](const ProbeCall& call, void* in, void* out) {
        if (call.entry != kWrite || call.eventId != kMarked)
            return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + sizeof(_PIWriteIn));
        shared->out.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + sizeof(_PIWriteOut));
    };
    // A provider plugin that serves read requests in category 3. When it gets the read for request
    // 0x77, its hook lets the driver serve it. Events raised through the driver then come from the
    // serving thread.
    auto driver = std::make_shared<ProviderDriver>();
    ProbeBehaviour provider = Probe(0x60);
    provider.acceptsRead = true;
    provider.masks[3] = ~0ULL;
    provider.hook = [driver](const ProbeCall& call, void*, void*) {
        if (call.entry == kRead && call.request == 0x77)
            driver->Serve();
    };
    behaviours["provider.so"] = provider;
    Begin();
    // A read request from source 0 for request 0x77. It must be served before the marked event,
    // which carries the same request, can be raised.
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CATEGORY_3, 0, nullptr, 0, 0x77)));
    ASSERT_TRUE(driver->WaitServing());

    // A request carried only by a provider; a wrong size and version, which
    // nobody checks; a flag bit without meaning.
    _EventParmsIn event = Event(0x60, EVF_CATEGORY_1 | 0x40000000ULL, kMarked, nullptr, 0x77);
    event.size = 3;
    event.version = 99;
    // Every byte from offset 56 to the end gets a distinct pattern. The Write record's rest can
    // then be compared with them byte for byte.
    uint8_t* raw = reinterpret_cast<uint8_t*>(&event);
    for (size_t n = 56; n < sizeof(event); ++n)
        raw[n] = static_cast<uint8_t>(n * 7 + 3);
    // This is set after the pattern, so it overwrites one of those bytes. The record shows it at
    // rest[26].
    event.keyFrame = 0x5A;
    EXPECT_EQ(EVR_OK, driver->Raise(event, "bytes"));
    driver->Finish();
    ASSERT_TRUE(Drain());

    std::lock_guard<std::mutex> lock(shared->mutex);
    ASSERT_EQ(sizeof(_PIWriteIn), shared->in.size());
    _PIWriteIn in;
    _PIWriteOut out;
    memcpy(&in, shared->in.data(), sizeof(in));
    memcpy(&out, shared->out.data(), sizeof(out));
    // The core builds a fresh record: size 232, version 1, reserved fields zero, async 0. The
    // event's size of 3 and version of 99 are not carried over.
    EXPECT_EQ(232u, in.size);
    EXPECT_EQ(1u, in.version);
    EXPECT_EQ(0u, in.reserved1);
    EXPECT_EQ(0, in.async);
    EXPECT_EQ(0, in.reserved2[0] | in.reserved2[1] | in.reserved2[2]);
    // This is 5, the length of "bytes" without its terminator.
    EXPECT_EQ(5, in.length);
    EXPECT_EQ(0u, in.reserved3);
    EXPECT_NE(nullptr, in.data);
    // Source, request, flags (including the bit without meaning) and the identifier pass through
    // unchanged.
    EXPECT_EQ(0x60u, in.source);
    EXPECT_EQ(0x77u, in.request);
    EXPECT_EQ(EVF_CATEGORY_1 | 0x40000000ULL, in.flags);
    EXPECT_EQ(kMarked, in.eventId);
    EXPECT_EQ(0, memcmp(in.rest, raw + 56, sizeof(in.rest)));
    EXPECT_EQ(0x5A, in.rest[26]);
    // The out record the plugin may fill arrives with size 32, version 1, all reserved bytes zero
    // and keep 0.
    EXPECT_EQ(32u, out.size);
    EXPECT_EQ(1u, out.version);
    EXPECT_EQ(std::vector<uint8_t>(20, 0), std::vector<uint8_t>(out.reserved, out.reserved + 20));
    EXPECT_EQ(0u, out.keep);
    // The marked event reached a.so exactly once.
    const auto writes = Writes("a.so");
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("bytes", writes[0].payload);
}

TEST_F(DeliveryTest, IoctlRecordCarriesThePayloadBlock)
{
    struct Shared {
        std::mutex mutex;
        std::vector<uint8_t> in, out;
    };
    auto shared = std::make_shared<Shared>();
    // c.so takes no category-1 or category-2 Write for this event, so the broadcast IOCTL is its
    // only delivery of "hi".
    behaviours["c.so"].hook = [shared](const ProbeCall& call, void* in, void* out) {
        if (call.entry != kIoctl || call.payload != "hi")
            return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + sizeof(_PIIoctlIn));
        shared->out.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + sizeof(_PIIoctlOut));
    };
    Begin();
    const char payload[] = "hi";
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(CORE_ID, EVF_BROADCAST, 0x5, payload)));
    ASSERT_TRUE(Drain());

    std::lock_guard<std::mutex> lock(shared->mutex);
    ASSERT_EQ(sizeof(_PIIoctlIn), shared->in.size());
    _PIIoctlIn in;
    _PIIoctlOut out;
    memcpy(&in, shared->in.data(), sizeof(in));
    memcpy(&out, shared->out.data(), sizeof(out));
    // A 40-byte record with code 2 for a broadcast. The payload block is 24 bytes, and its length
    // of 2 leaves out the terminator.
    EXPECT_EQ(40u, in.size);
    EXPECT_EQ(1u, in.version);
    EXPECT_EQ(2u, in.code);
    EXPECT_EQ(0u, in.reserved);
    EXPECT_EQ(24u, in.block.size);
    EXPECT_EQ(1u, in.block.version);
    EXPECT_EQ(2, in.block.length);
    EXPECT_EQ(0u, in.block.reserved);
    EXPECT_NE(nullptr, in.block.data);
    // The block points to a copy, not to the caller's array.
    EXPECT_NE(static_cast<const void*>(payload), in.block.data);
    // The out record repeats the code and holds an 8-byte block for the plugin's reply.
    EXPECT_EQ(28u, out.size);
    EXPECT_EQ(1u, out.version);
    EXPECT_EQ(2u, out.code);
    EXPECT_EQ(0u, out.reserved);
    EXPECT_EQ(0u, out.keep);
    EXPECT_EQ(8u, out.block.size);
    EXPECT_EQ(1u, out.block.version);
}

TEST_F(DeliveryTest, EventsWithoutPayloadArriveWithNullAndZero)
{
    Begin();
    char data[] = "data";
    struct Row {
        void* data;
        int32_t length;
        int result;
    };
    // A null pointer with any length, or data with length 0, is accepted and delivered as null and
    // zero.
    const Row rows[] = {
        {data, 0, EVR_OK},
        {nullptr, 5, EVR_OK},
        {nullptr, -3, EVR_OK},
        {data, -1, EVR_NO_MEMORY},  // no size to copy: refused, delivered to nobody
    };
    // Each row gets its own identifier, 0x101 to 0x104, so a failure names the row.
    uint64_t eventId = 0x100;
    for (const Row& row : rows) {
        ++eventId;
        // Each row is raised twice from kB. The category-1 event goes to a.so by Write. The
        // broadcast goes to a.so and c.so, but not to the sender b.so.
        EXPECT_EQ(row.result, RaiseEvent(MakeEvent(kB, EVF_CATEGORY_1, eventId, row.data, row.length))) << eventId;
        EXPECT_EQ(row.result, RaiseEvent(MakeEvent(kB, EVF_BROADCAST, eventId, row.data, row.length))) << eventId;
    }
    ASSERT_TRUE(Drain());
    const auto writes = Writes("a.so");
    // Only the three accepted rows produced Writes. The refused row was delivered to nobody.
    ASSERT_EQ(3u, writes.size());
    for (const auto& write : writes) {
        EXPECT_EQ(nullptr, write.data) << write.eventId;
        EXPECT_EQ(0, write.length) << write.eventId;
    }
    size_t broadcasts = 0;
    for (const auto& call : Deliveries("c.so")) {
        EXPECT_EQ(nullptr, call.data);
        EXPECT_EQ(0, call.length);
        // c.so only receives broadcasts here, so every delivery it gets is expected to have null
        // data and zero length.
        broadcasts += call.entry == kIoctl && call.code == IOCTL_BROADCAST;
    }
    EXPECT_EQ(3u, broadcasts);
    // No payload buffer stays held after the refused and delivered events.
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; }));
}

TEST_F(DeliveryTest, DeliveryOrderIsQueueOrder)
{
    Begin();
    const int kEvents = 300;
    for (int n = 0; n < kEvents; ++n) {
        const std::string payload = std::to_string(n);
        // Every fifth one goes to b and c by broadcast, the others to a by Write.
        const uint64_t flags = n % 5 ? EVF_CATEGORY_1 : EVF_BROADCAST;
        ASSERT_EQ(EVR_OK, RaiseEvent(Event(kA, flags, 0x5, payload.c_str())));
    }
    ASSERT_TRUE(Drain());
    // Collected from all three plugins, then sorted by sequence, so the vector shows one global
    // delivery order.
    std::vector<std::pair<uint64_t, int>> delivered;  // sequence, event number
    for (const char* plugin : {"a.so", "b.so", "c.so"}) {
        for (const auto& call : Deliveries(plugin))
            delivered.emplace_back(call.sequence, std::stoi(call.payload));
    }
    std::sort(delivered.begin(), delivered.end());
    // 300 events, 60 of which are broadcasts: 240 single deliveries plus 120 broadcast deliveries,
    // 360 in all.
    ASSERT_EQ(size_t(kEvents - kEvents / 5 + 2 * (kEvents / 5)), delivered.size());
    int expected = 0;
    for (size_t n = 0; n < delivered.size(); ++n) {
        // The two broadcast deliveries of one event follow each other.
        if (n > 0 && delivered[n].second == delivered[n - 1].second)
            continue;
        ASSERT_EQ(expected, delivered[n].second) << "delivery " << n;
        ++expected;
    }
    EXPECT_EQ(kEvents, expected);
}

TEST_F(DeliveryTest, EventRaisedDuringADeliveryFollowsIt)
{
    // 12345 matches no result code, so an unchanged value shows the hook never raised.
    auto raised = std::make_shared<std::atomic<int>>(12345);
    behaviours["a.so"].hook = [raised](const ProbeCall& call, void*, void*) {
        // The inner event is raised from a.so's Write, on the handler's own thread, while the
        // outer event is still being delivered.
        if (call.entry == kWrite && call.payload == "outer")
            *raised = RaiseEvent(Event(kA, EVF_CATEGORY_1 | EVF_CATEGORY_2, 0x5, "inner"));
    };
    Begin();
    // From kB, in categories 1 and 2: a.so gets it by Write, c.so by category 2, and b.so takes no
    // Write.
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(kB, EVF_CATEGORY_1 | EVF_CATEGORY_2, 0x5, "outer")));
    ASSERT_TRUE(WaitForWrite("c.so", "inner"));
    EXPECT_EQ(EVR_OK, raised->load());
    std::vector<std::string> order;
    for (const auto& call : Probes().Calls()) {
        if (call.entry == kWrite)
            order.push_back(call.plugin + ":" + call.payload);
    }
    // The inner event is queued, not delivered inside the outer one. Both of its Writes follow
    // both of the outer event's Writes.
    EXPECT_EQ((std::vector<std::string>{"a.so:outer", "c.so:outer", "a.so:inner", "c.so:inner"}), order);
}

// A flood at a slow subscriber: the queue stays unbounded, but the service
// says so, naming the plugin that holds delivery back, and only once for a
// while however long the flood goes on.
TEST_F(DeliveryTest, LongQueueIsReportedNamingTheSlowSubscriber)
{
    // While set, each of the laggard's Writes sleeps 1 ms, so 12000 events keep the queue long.
    std::atomic<bool> slow{true};
    ProbeBehaviour laggard = Subscriber(0x61, 1);
    laggard.hook = [&slow](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite && slow.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // This test loads its own two subscribers instead of calling Begin, so the three plugins SetUp
    // described are never added.
    AddProbe("laggard.so", laggard);
    AddProbe("quick.so", Subscriber(0x62, 1));
    StartCore();
    // Counts the warnings carrying the long-queue text among the log records.
    const auto warned = [this] {
        size_t warnings = 0;
        for (const auto& record : log.Records())
            warnings += record.first == wxLOG_Warning && record.second.find("events wait for delivery") != std::string::npos;
        return warnings;
    };
    for (int n = 0; n < 12000; ++n)
        ASSERT_EQ(EVR_OK, RaiseEvent(Event(0x10, EVF_CATEGORY_1, 0x5)));
    ASSERT_TRUE(Eventually([&] { return warned() > 0; }));
    // Every long-queue warning must name laggard.so, never quick.so, which is subscribed to the
    // same events.
    for (const auto& record : log.Records()) {
        if (record.second.find("events wait for delivery") != std::string::npos) {
            EXPECT_NE(std::string::npos, record.second.find("plugin laggard.so holds delivery back")) << record.second;
        }
    }
    // Cleared so the backlog can finish and Drain succeed.
    slow = false;
    ASSERT_TRUE(Drain());
    // However long the flood took to deliver, there was a single warning.
    EXPECT_EQ(1u, warned());
}

}  // namespace
}  // namespace events_test
