// Live streams as the router admits them: key frame first, at most 766
// events after each key frame, only category 0 with class bit 24, and a
// stream closed when its payload cannot be copied. The gate's own rules are
// in live_stream_gate_test, its throttling with the memory watch in
// tests/scheduler/throttle_test.
#include "support/events_fixture.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace events_test {
namespace {

const uint64_t kLive = EVENT_ID_LIVE_STREAM;
const uint64_t kCameraA = 0x1A;
const uint64_t kCameraB = 0x1B;
const int kFramesAfterKey = 766;

// Payload copies fail while set. The heap is handed to the core before it
// starts, since the handler uses it on its own thread; only the switch
// changes while the core runs.
std::atomic<bool> noMemory{false};
void* Allocate(size_t bytes) { return noMemory.load() ? nullptr : malloc(bytes); }

class LiveStreamTest : public EventsTest {
protected:
    void SetUp() override
    {
        EventsTest::SetUp();
        AddProbe("viewer.so", Subscriber(0x40, 0));
        Core().UsePayloadHeap(&Allocate, &free);
        StartCore();
    }

    void TearDown() override
    {
        noMemory = false;
        EventsTest::TearDown();
    }

    static int Frame(uint64_t source, uint8_t keyFrame, const char* payload = "frame")
    {
        _EventParmsIn event = Event(source, EVF_CATEGORY_0, kLive, payload);
        event.keyFrame = keyFrame;
        return RaiseEvent(event);
    }

    // Frames of `source` the viewer got; every admitted frame is delivered.
    static size_t Delivered(uint64_t source)
    {
        size_t count = 0;
        for (const auto& call : Writes("viewer.so"))
            count += call.source == source;
        return count;
    }
};

TEST_F(LiveStreamTest, KeyFrameOpensAStreamThatTakes766MoreEvents)
{
    EXPECT_EQ(EVR_NO_KEY_FRAME, Frame(kCameraA, 0));
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 1));
    for (int n = 0; n < kFramesAfterKey; ++n)
        ASSERT_EQ(EVR_OK, Frame(kCameraA, 0)) << "frame " << n;
    EXPECT_EQ(EVR_STREAM_OVERRUN, Frame(kCameraA, 0));
    EXPECT_EQ(EVR_NO_KEY_FRAME, Frame(kCameraA, 0));
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 1));
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 0));

    ASSERT_TRUE(Drain());
    EXPECT_EQ(1u + kFramesAfterKey + 2u, Delivered(kCameraA));
}

TEST_F(LiveStreamTest, OnlyCategory0WithClassBit24IsALiveStream)
{
    struct Row {
        uint64_t flags;
        uint64_t eventId;
        int result;  // of a non-key event from a source with no open stream
    };
    const Row rows[] = {
        {EVF_CATEGORY_0, kLive, EVR_NO_KEY_FRAME},
        {EVF_CATEGORY_0 | EVF_CATEGORY_1, kLive | 0x5, EVR_NO_KEY_FRAME},
        {EVF_CATEGORY_0 | EVF_RELEASE, kLive, EVR_NO_KEY_FRAME},  // 0x201 is no release
        {EVF_CATEGORY_0 | EVF_BROADCAST, kLive, EVR_NO_KEY_FRAME},
        {EVF_CATEGORY_1, kLive, EVR_OK},
        {EVF_CATEGORY_0, 0x2000000, EVR_OK},
        {EVF_CATEGORY_0, 0xFFFFFF, EVR_OK},
    };
    uint64_t source = 0x100;
    for (const Row& row : rows) {
        const int result = RaiseEvent(Event(++source, row.flags, row.eventId, "frame"));
        EXPECT_EQ(row.result, result) << std::hex << "flags 0x" << row.flags << " eventId 0x" << row.eventId;
    }
}

TEST_F(LiveStreamTest, FramesWithoutPayloadAreAdmittedAndDelivered)
{
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 1, nullptr));
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 0, nullptr));
    ASSERT_TRUE(Drain());
    const auto writes = Writes("viewer.so");
    ASSERT_EQ(2u, writes.size());
    for (const auto& write : writes) {
        EXPECT_EQ(nullptr, write.data);
        EXPECT_EQ(0, write.length);
    }
    EXPECT_EQ(1, writes[0].rest[26]);  // the key frame byte, carried to the plugin
    EXPECT_EQ(0, writes[1].rest[26]);
}

TEST_F(LiveStreamTest, PayloadThatCannotBeCopiedClosesTheStream)
{
    // A negative length is no size to copy.
    EXPECT_EQ(EVR_OK, Frame(kCameraA, 1));
    _EventParmsIn broken = Event(kCameraA, EVF_CATEGORY_0, kLive, "frame");
    broken.length = -1;
    EXPECT_EQ(EVR_NO_MEMORY, RaiseEvent(broken));
    EXPECT_EQ(EVR_NO_KEY_FRAME, Frame(kCameraA, 0));

    // The allocation fails.
    EXPECT_EQ(EVR_OK, Frame(kCameraB, 1));
    noMemory = true;
    EXPECT_EQ(EVR_NO_MEMORY, Frame(kCameraB, 0));
    EXPECT_EQ(EVR_NO_MEMORY, RaiseEvent(Event(kCameraB, EVF_CATEGORY_1, 0x5, "not live")));
    EXPECT_EQ(EVR_OK, Frame(kCameraB, 1, nullptr));  // nothing to copy: reopens
    EXPECT_EQ(EVR_NO_MEMORY, Frame(kCameraB, 0));
    noMemory = false;
    EXPECT_EQ(EVR_NO_KEY_FRAME, Frame(kCameraB, 0));

    ASSERT_TRUE(Drain());
    EXPECT_EQ(1u, Delivered(kCameraA));
    EXPECT_EQ(2u, Delivered(kCameraB));
}

}  // namespace
}  // namespace events_test
