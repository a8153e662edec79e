// Memory samples turned into the throttling state: the messages and alarms
// the plugins get, the hold-off before the all-clear, and the router's
// refusal of live streams while the latest sample is low. The scheduler runs
// with the watch switched off, so every sample here is the test's own.
#include "scheduler_fixture.h"

#include <algorithm>
#include <cstring>
#include <ostream>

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

TEST_F(SchedulerTest, LiveStreamsAreRefusedWhileTheLatestSampleIsLow)
{
    StartCore(kThrottlingOff);
    const uint64_t kStream = 0x31;
    const char frame[] = "frame";
    auto liveEvent = [&](bool keyFrame) {
        _EventParmsIn event = MakeEvent(kStream, EVF_CATEGORY_0, EVENT_ID_LIVE_STREAM | 0x7, frame, 5);
        event.keyFrame = keyFrame ? 1 : 0;
        return event;
    };
    static_assert(offsetof(_EventParmsIn, keyFrame) == 82, "key frame flag at byte 82");

    EXPECT_EQ(EVR_OK, RaiseEvent(liveEvent(true)));
    EXPECT_EQ(EVR_OK, RaiseEvent(liveEvent(false)));

    Core().Throttle(true, 100);
    EXPECT_EQ(EVR_THROTTLED, RaiseEvent(liveEvent(true)));
    EXPECT_EQ(EVR_THROTTLED, RaiseEvent(liveEvent(true)));
    // Other events still pass.
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(kStream, EVF_CATEGORY_1, 0x7, frame, 5)));

    // The next sample that is not low admits streams again, long before the
    // all-clear is due.
    Core().Throttle(false, 101);
    EXPECT_EQ(EVR_OK, RaiseEvent(liveEvent(true)));
    EXPECT_EQ(EVR_OK, RaiseEvent(liveEvent(false)));
    EXPECT_EQ(Lines({kLowLine, AlarmLine(1, "100")}), Only(Sync(), {"log ", "alarm "}));

    // A stream open when memory runs low is cut off mid-stream.
    Core().Throttle(true, 102);
    EXPECT_EQ(EVR_THROTTLED, RaiseEvent(liveEvent(false)));
}
