// Memory samples turned into the throttling state: the messages and alarms
// the plugins get, the hold-off before the all-clear, and the refusal of live
// streams while the latest sample is low. The scheduler runs
// with the watch switched off, so every sample here is the test's own.
#include "scheduler_fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

namespace {

struct Sample {
    bool low;
    long now;
    Lines sent;  // what the plugins get for this sample
};

struct ThrottleCase {
    const char* name;
    std::vector<Sample> samples;
};

std::ostream& operator<<(std::ostream& out, const ThrottleCase& c) { return out << c.name; }

const std::string kLow = kLowLine;
const std::string kClear = kClearLine;

const ThrottleCase kThrottleCases[] = {
    {"NotLowSendsNothing", {{false, 100, {}}, {false, 1000, {}}}},
    {"TwoLowSamplesInARowSendOneAlarm",
     {{true, 100, {kLow, "alarm <?xml ?><Kelm><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"100\" /></Kelm>"}},
      {true, 101, {}}}},
    {"AllClearAfterSixtySeconds",
     {{true, 100, {kLow, AlarmLine(1, "100")}},
      {false, 101, {}},
      {false, 159, {}},
      {false, 160, {kClear, "alarm <?xml ?><Kelm><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"100\" /></Kelm>"}},
      {false, 300, {}}}},
    {"LatestLowSampleRestartsTheHoldOff",
     {{true, 100, {kLow, AlarmLine(1, "100")}},
      {true, 130, {}},
      {false, 160, {}},
      {false, 189, {}},
      {false, 190, {kClear, AlarmLine(0, "130")}}}},
    {"LowAgainAfterANotLowSampleSendsNothing",
     {{true, 100, {kLow, AlarmLine(1, "100")}},
      {false, 110, {}},
      {true, 120, {}},
      {false, 179, {}},
      {false, 180, {kClear, AlarmLine(0, "120")}}}},
    {"ClockSetBackWhileThrottling",
     {{true, 1000, {kLow, AlarmLine(1, "1000")}},
      {false, 500, {}},
      {false, 1059, {}},
      {false, 1060, {kClear, AlarmLine(0, "1000")}}}},
    {"NewLowPeriodAfterAllClear",
     {{true, 100, {kLow, AlarmLine(1, "100")}},
      {false, 160, {kClear, AlarmLine(0, "100")}},
      {false, 161, {}},
      {true, 200, {kLow, AlarmLine(1, "200")}},
      {false, 260, {kClear, AlarmLine(0, "200")}}}},
};

class ThrottleTest : public SchedulerTest, public ::testing::WithParamInterface<ThrottleCase> {};

}  // namespace

TEST_P(ThrottleTest, SamplesGiveMessagesAndAlarms)
{
    StartCore(kThrottlingOff);
    EXPECT_EQ(Lines{}, Sync());
    size_t allClears = 0;
    for (const Sample& sample : GetParam().samples) {
        Core().Throttle(sample.low, sample.now);
        // The router's verdict follows every sample at once.
        EXPECT_EQ(sample.low, Core().Throttling()) << "sample at " << sample.now;
        EXPECT_EQ(sample.sent, Sync()) << "sample at " << sample.now;
        // The heap's free memory goes back with each all-clear, and only then.
        allClears += std::count(sample.sent.begin(), sample.sent.end(), kClear);
        EXPECT_EQ(allClears, system.Releases()) << "sample at " << sample.now;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, ThrottleTest, ::testing::ValuesIn(kThrottleCases),
                         [](const ::testing::TestParamInfo<ThrottleCase>& param) { return param.param.name; });

TEST_F(SchedulerTest, AlarmTimeIsTheLowThirtyTwoBitsSigned)
{
    StartCore(kThrottlingOff);
    const struct {
        long time;
        const char* written;
    } cases[] = {
        {0, "0"},
        {1700000000L, "1700000000"},
        {0x7FFFFFFFL, "2147483647"},
        {0x80000000L, "-2147483648"},
        {0xFFFFFFFFL, "-1"},
        {0x100000005L, "5"},
        {-1L, "-1"},
        {-0x100000000L - 3, "-3"},
    };
    for (const auto& c : cases) {
        Core().Alarm(c.time);
        EXPECT_EQ(Lines{AlarmLine(0, c.written)}, Sync()) << "time " << c.time;
    }
    // The alarm a low sample sends is written the same way.
    Core().Throttle(true, 0x100000007L);
    EXPECT_EQ((Lines{kLowLine, AlarmLine(1, "7")}), Sync());
}

namespace {

// One step of the live-stream case: a memory sample, or an event raised.
struct StreamStep {
    const char* what;
    bool sample;
    bool low;     // the sample's verdict
    long now;     // the sample's time
    Lines sent;   // what the sample sends
    uint64_t source, flags, eventId;
    uint8_t keyFrame;
    int result;   // of the event
};

const uint64_t kLiveId = EVENT_ID_LIVE_STREAM | 0x7;

StreamStep MemorySample(const char* what, bool low, long now, Lines sent = {})
{
    return {what, true, low, now, std::move(sent), 0, 0, 0, 0, EVR_OK};
}
StreamStep LiveFrame(const char* what, uint64_t source, uint8_t keyFrame, int result)
{
    return {what, false, false, 0, {}, source, EVF_CATEGORY_0, kLiveId, keyFrame, result};
}
StreamStep NotLive(const char* what, uint64_t source, uint64_t flags, uint64_t eventId)
{
    return {what, false, false, 0, {}, source, flags, eventId, 0, EVR_OK};
}

}  // namespace

// Live streams are refused while the latest sample is low, and each refusal
// closes its source's stream; the next sample that is not low admits them
// again, long before the all-clear is due. Other events pass throughout, and
// the plugins get exactly what was admitted, with the one low message.
TEST_F(SchedulerTest, LiveStreamsAreRefusedWhileTheLatestSampleIsLow)
{
    static_assert(offsetof(_EventParmsIn, keyFrame) == 82, "key frame flag at byte 82");
    const uint64_t kStream = 0x31;
    const uint64_t kFresh = 0x32;  // opens no stream before memory runs low
    const StreamStep steps[] = {
        LiveFrame("a key frame opens the stream", kStream, 1, EVR_OK),
        LiveFrame("the stream goes on", kStream, 0, EVR_OK),
        MemorySample("memory runs low", true, 100, {kLowLine, AlarmLine(1, "100")}),
        LiveFrame("a key frame of the open stream is refused", kStream, 1, EVR_THROTTLED),
        LiveFrame("and again", kStream, 1, EVR_THROTTLED),
        LiveFrame("a key frame that would open a stream is refused", kFresh, 1, EVR_THROTTLED),
        NotLive("other events pass", kStream, EVF_CATEGORY_1, 0x7),
        NotLive("a category-0 event that is not live passes", kFresh, EVF_CATEGORY_0, 0x5),
        MemorySample("the next sample is not low", false, 101),
        LiveFrame("the refused key frame opened no stream", kFresh, 0, EVR_NO_KEY_FRAME),
        LiveFrame("streams are admitted again before the all-clear", kStream, 1, EVR_OK),
        LiveFrame("the reopened stream goes on", kStream, 0, EVR_OK),
        MemorySample("memory runs low again", true, 102),
        LiveFrame("an open stream is cut off mid-stream", kStream, 0, EVR_THROTTLED),
        MemorySample("not low", false, 103),
        LiveFrame("the refusal closed the open stream", kStream, 0, EVR_NO_KEY_FRAME),
    };
    StartCore(kThrottlingOff);
    Lines sent;
    int n = 0;
    for (const StreamStep& step : steps) {
        if (step.sample) {
            Core().Throttle(step.low, step.now);
            EXPECT_EQ(step.low, Core().Throttling()) << step.what;
            sent.insert(sent.end(), step.sent.begin(), step.sent.end());
            continue;
        }
        const std::string payload = "step " + std::to_string(++n);
        _EventParmsIn event = MakeEvent(step.source, step.flags, step.eventId, payload.data(),
                                        static_cast<int32_t>(payload.size()));
        event.keyFrame = step.keyFrame;
        EXPECT_EQ(step.result, RaiseEvent(event)) << step.what;
        if (step.result == EVR_OK) {
            std::ostringstream line;
            line << "write " << std::hex << step.flags << " " << step.eventId << " " << payload;
            sent.push_back(line.str());
        }
    }
    EXPECT_EQ(sent, Sync());
}
