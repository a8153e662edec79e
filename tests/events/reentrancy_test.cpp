// Plugins call back into the core from inside its calls into them: no core
// lock is held while a plugin entry runs, so every kind of event goes
// through from Load, Open, Write, IOCTL and Read.
#include "support/events_fixture.h"

#include <algorithm>
#include <set>

namespace events_test {
namespace {

const uint64_t kReader = 0xA1;
const uint64_t kHub = 0xA2;
const uint64_t kFromWrite = 0xC2;
const uint64_t kFromIoctl = 0xC3;
const uint64_t kFromLoad = 0xC5;
const uint64_t kFromOpen = 0xC6;

struct Results {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> results;

    void Note(const std::string& what, int result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.emplace_back(what, result);
    }
    std::vector<std::pair<std::string, int>> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
};

// Raises a release, an ordinary event, a cancel and a read request, and
// reads the core's lock-guarded views, all from inside a plugin entry.
void RaiseEveryKind(Results& results, const std::string& where, uint64_t id, void* delivered, uint64_t readRequest,
                    uint64_t ownRequest)
{
    dvrcore& core = *g_pDVRCore.load();
    results.Note(where + " release", Release(id, delivered));
    results.Note(where + " queue", RaiseEvent(Event(id, EVF_CATEGORY_3, 0x5, "queued", ownRequest)));
    results.Note(where + " cancel", RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, 0xCF)));
    const char request[] = "request";
    results.Note(where + " read request",
                 RaiseEvent(MakeEvent(0, readRequest ? EVF_CATEGORY_2 : EVF_CATEGORY_4, 0x5, request, 7,
                                      readRequest ? readRequest : 0xC7)));
    // The read-only views take the queue, counter and provider locks.
    (void)core.QueuedEvents();
    (void)core.HeldBuffers();
    (void)core.ProviderCount();
}

class ReentrancyTest : public EventsTest {};

TEST_F(ReentrancyTest, EveryKindOfEventGoesThroughFromInsidePluginEntries)
{
    auto results = std::make_shared<Results>();
    ProbeBehaviour reader = Subscriber(kReader, 1);
    reader.acceptsRead = true;
    reader.masks[2] = ~0ULL;
    reader.hook = [results](const ProbeCall& call, void*, void*) {
        if (call.entry == kRead && call.request != 0)
            RaiseEveryKind(*results, "Read " + std::to_string(call.request), kReader, nullptr, 0, call.request);
    };
    ProbeBehaviour hub = Subscriber(kHub, 1);
    hub.hook = [results](const ProbeCall& call, void* in, void*) {
        if (call.entry == kLoad)
            results->Note("Load read request", RaiseEvent(MakeEvent(0, EVF_CATEGORY_2, 0x5, nullptr, 0, kFromLoad)));
        if (call.entry == kOpen)
            results->Note("Open read request", RaiseEvent(MakeEvent(0, EVF_CATEGORY_2, 0x5, nullptr, 0, kFromOpen)));
        if (call.entry == kWrite && call.payload == "go")
            RaiseEveryKind(*results, "Write", kHub, static_cast<_PIWriteIn*>(in)->data, kFromWrite, 0);
        if (call.entry == kIoctl && call.payload == "go")
            RaiseEveryKind(*results, "IOCTL", kHub, static_cast<_PIIoctlIn*>(in)->block.data, kFromIoctl, 0);
    };
    AddProbe("a_reader.so", reader);  // loaded before the hub, so it serves the hub's early requests
    AddProbe("b_hub.so", hub);
    StartCore();

    EXPECT_EQ(EVR_OK, RaiseEvent(Event(0x99, EVF_CATEGORY_1, 0x5, "go")));
    EXPECT_EQ(EVR_OK, RaiseEvent(Event(CORE_ID, EVF_BROADCAST, 0x5, "go")));
    const std::set<uint64_t> requests = {kFromLoad, kFromOpen, kFromWrite, kFromIoctl};
    ASSERT_TRUE(Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        std::set<uint64_t> read;
        for (const auto& call : calls)
            if (call.plugin == "a_reader.so" && call.entry == kRead)
                read.insert(call.request);
        return std::includes(read.begin(), read.end(), requests.begin(), requests.end());
    }));
    ASSERT_TRUE(AwaitWorkers());
    ASSERT_TRUE(Drain());

    const auto all = results->All();
    EXPECT_EQ(2u + 2 * 4 + 4 * 4, all.size());
    for (const auto& result : all)
        EXPECT_EQ(EVR_OK, result.second) << result.first;
}

}  // namespace
}  // namespace events_test
