// Payload copies that cannot be made: the event is refused with
// EVR_NO_MEMORY, nothing is queued or held for it, a provider is not kept
// waiting by it, and the core's own messages are dropped the same way.
#include "reliability_support.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

namespace reliability {
namespace {

const uint64_t kRequest = 0x66;
const uint64_t kProvider = 0x41;
const uint64_t kKeeper = 0x42;

class ReliabilityCopyFailures : public ReliabilityTest {};

TEST_F(ReliabilityCopyFailures, NothingIsQueuedOrHeldForEventsWhoseCopyFails)
{
    ProbeBehaviour all = Probe(0x43);
    all.acceptsWrite = true;
    all.masks.fill(~0ULL);
    AddProbe("all.so", all);
    StartCore();
    ASSERT_TRUE(Drain());

    copies::FailEvery(1);
    const char small[16] = "small";
    _EventParmsIn keyFrame = MakeEvent(0x1A, EVF_CATEGORY_0, EVENT_ID_LIVE_STREAM, small, sizeof(small));
    keyFrame.keyFrame = 1;
    struct Row {
        const char* what;
        _EventParmsIn event;
    };
    const Row rows[] = {
        {"ordinary event", MakeEvent(0x10, EVF_CATEGORY_1, 0x5, small, sizeof(small))},
        {"live key frame", keyFrame},
        {"broadcast", MakeEvent(0x10, EVF_BROADCAST, 0x5, small, sizeof(small))},
        // Bytes beyond the buffer would be read only if the copy were made.
        {"length far beyond the buffer", MakeEvent(0x10, EVF_CATEGORY_1, 0x5, small, INT_MAX)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(EVR_NO_MEMORY, RaiseEvent(row.event)) << row.what;
    const size_t rowCount = sizeof(rows) / sizeof(rows[0]);
    Core().Log("lost line");
    TiXmlDocument document;
    document.InsertEndChild(TiXmlElement("Lost"));
    Core().BroadcastXML(document, EVF_BROADCAST);
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_EQ(rowCount + 2, copies::Failed());  // the rows, the log line and the document

    copies::FailEvery(0);
    Core().Log("kept line");
    ASSERT_TRUE(Drain());
    std::vector<std::string> received;
    for (const auto& write : Probes().Calls("all.so", kWrite))
        received.push_back(write.payload);
    EXPECT_EQ(std::vector<std::string>{"kept line"}, received);
    for (const auto& ioctl : Probes().Calls("all.so", kIoctl))
        EXPECT_EQ(std::string::npos, ioctl.payload.find("Lost")) << ioctl.payload;
    EXPECT_TRUE(AwaitNothingHeld());
}

// A provider's payload that cannot be copied never waits for the one still
// in flight: the copy fails before the hand-over.
TEST_F(ReliabilityCopyFailures, ProviderWhoseCopyFailsIsNotKeptWaiting)
{
    struct Script {
        std::mutex mutex;
        std::vector<int> results;
        Gate kept;
        Gate released;

        void Note(int result)
        {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(result);
        }
    };
    auto script = std::make_shared<Script>();
    ProbeBehaviour provider = Probe(kProvider);
    provider.acceptsRead = true;
    provider.masks[2] = ~0ULL;
    provider.hook = [script](const ProbeCall& call, void*, void*) {
        if (call.entry != kRead || call.request != kRequest)
            return;
        auto raise = [&](const char* text) {
            script->Note(RaiseEvent(MakeEvent(kProvider, EVF_CATEGORY_1, 0x5, text,
                                              text ? static_cast<int32_t>(strlen(text)) : 0, kRequest)));
        };
        raise("one");
        EXPECT_TRUE(script->kept.Wait(kPatience));
        copies::FailEvery(1);
        raise("two");    // would wait for "one" if it were copied
        raise(nullptr);  // nothing to copy, nothing to wait for
        copies::FailEvery(0);
        script->Note(0x7777);  // marks the end of the failing part
        EXPECT_TRUE(script->released.Wait(kPatience));
        raise("three");
    };
    ProbeBehaviour keeper = Keeper(kKeeper, 1);
    keeper.hook = [script, keep = keeper.hook](const ProbeCall& call, void* in, void* out) {
        keep(call, in, out);
        if (call.entry == kWrite && call.payload == "one")
            script->kept.Open();
    };
    AddProbe("provider.so", provider);
    AddProbe("keeper.so", keeper);
    StartCore();
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CATEGORY_2, 0x5, nullptr, 0, kRequest)));

    auto resultsSoFar = [&] {
        std::lock_guard<std::mutex> lock(script->mutex);
        return script->results;
    };
    ASSERT_TRUE(Eventually([&] { return resultsSoFar().size() >= 4; })) << "the provider was kept waiting";
    EXPECT_EQ((std::vector<int>{EVR_OK, EVR_NO_MEMORY, EVR_OK, 0x7777}), resultsSoFar());
    const auto kept = Probes().Calls("keeper.so", kWrite);
    const auto one = std::find_if(kept.begin(), kept.end(), [](const ProbeCall& c) { return c.payload == "one"; });
    ASSERT_NE(kept.end(), one);
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(kKeeper, EVF_RELEASE, 0, one->data)));
    script->released.Open();
    ASSERT_TRUE(Eventually([&] { return resultsSoFar().size() == 5; }));
    EXPECT_EQ(EVR_OK, resultsSoFar().back());
    ASSERT_TRUE(Eventually([this] { return Core().RunningWorkerCalls() == 0; }));
    ASSERT_TRUE(Drain());

    std::vector<std::string> payloads;
    for (const auto& write : Probes().Calls("keeper.so", kWrite)) {
        if (write.source == kProvider) {
            payloads.push_back(write.payload);
            EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(kKeeper, EVF_RELEASE, 0, write.data)));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"one", "", "three"}), payloads);
    EXPECT_EQ(0u, Core().ProviderCount());
    EXPECT_TRUE(AwaitNothingHeld());
}

}  // namespace
}  // namespace reliability
