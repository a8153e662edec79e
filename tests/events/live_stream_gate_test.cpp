// The live-stream gate on its own: when a source's stream opens, how many
// events it takes, and what closes it.
#include "events/live_streams.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

const uint64_t kCameraA = 0x1A;
const uint64_t kCameraB = 0x1B;
const uint64_t kCameraC = 0x1C;
const int kFramesAfterKey = 766;

// One step of a case: a run of frames from one source, each with the same
// result, or a change of the memory verdict, or a stream closed from outside.
struct Step {
    enum What { Frames, Throttle, Close } what;
    uint64_t source;
    uint8_t keyFrame;  // for Frames; the verdict for Throttle
    int result;
    int times;
};

Step Frames(uint64_t source, uint8_t keyFrame, int result, int times = 1)
{
    return {Step::Frames, source, keyFrame, result, times};
}
Step Throttle(bool low) { return {Step::Throttle, 0, low, EVR_OK, 1}; }
Step CloseStream(uint64_t source) { return {Step::Close, source, 0, EVR_OK, 1}; }

struct GateCase {
    const char* name;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const GateCase& gateCase) { return out << gateCase.name; }

const GateCase kGateCases[] = {
    // Only keyFrame 1 is a key frame.
    {"EveryKeyFrameRestartsTheCountAndOnlyOneIsAKeyFrame",
     {Frames(kCameraA, 0, EVR_NO_KEY_FRAME), Frames(kCameraA, 2, EVR_NO_KEY_FRAME),
      Frames(kCameraA, 0x81, EVR_NO_KEY_FRAME), Frames(kCameraA, 0xFF, EVR_NO_KEY_FRAME),
      Frames(kCameraA, 1, EVR_OK), Frames(kCameraA, 0, EVR_OK, 500), Frames(kCameraA, 1, EVR_OK),
      Frames(kCameraA, 2, EVR_OK, kFramesAfterKey), Frames(kCameraA, 0, EVR_STREAM_OVERRUN),
      Frames(kCameraA, 0, EVR_NO_KEY_FRAME)}},
    {"EachSourceHasAStreamOfItsOwn",
     {Frames(kCameraA, 1, EVR_OK), Frames(kCameraB, 0, EVR_NO_KEY_FRAME), Frames(kCameraB, 1, EVR_OK),
      Frames(kCameraA, 0, EVR_OK, kFramesAfterKey), Frames(kCameraA, 0, EVR_STREAM_OVERRUN),
      Frames(kCameraB, 0, EVR_OK), Frames(kCameraA, 0, EVR_NO_KEY_FRAME)}},
    // A refused frame closes its source's stream, a refused key frame opens
    // none, and a stream that sends nothing while memory is low goes on.
    {"ThrottlingRefusesAndClosesTheStreamOfEachRefusedFrame",
     {Frames(kCameraA, 1, EVR_OK), Frames(kCameraC, 1, EVR_OK), Throttle(true), Frames(kCameraA, 0, EVR_THROTTLED),
      Frames(kCameraB, 1, EVR_THROTTLED), Throttle(false), Frames(kCameraA, 0, EVR_NO_KEY_FRAME),
      Frames(kCameraB, 0, EVR_NO_KEY_FRAME), Frames(kCameraC, 0, EVR_OK), Frames(kCameraA, 1, EVR_OK)}},
    {"CloseEndsTheSourcesStream",
     {Frames(kCameraA, 1, EVR_OK), Frames(kCameraB, 1, EVR_OK), CloseStream(kCameraA),
      Frames(kCameraA, 0, EVR_NO_KEY_FRAME), Frames(kCameraB, 0, EVR_OK), Frames(kCameraA, 1, EVR_OK)}},
};

class LiveStreamGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(LiveStreamGateTest, AdmitsWhatTheStreamRulesAllow)
{
    LiveStreamGate gate;
    int n = 0;
    for (const Step& step : GetParam().steps) {
        ++n;
        if (step.what == Step::Throttle) {
            gate.Throttle(step.keyFrame != 0);
            continue;
        }
        if (step.what == Step::Close) {
            gate.Close(step.source);
            continue;
        }
        _EventParmsIn frame{};
        frame.source = step.source;
        frame.flags = EVF_CATEGORY_0;
        frame.eventId = EVENT_ID_LIVE_STREAM;
        frame.keyFrame = step.keyFrame;
        for (int time = 0; time < step.times; ++time)
            ASSERT_EQ(step.result, gate.Admit(frame)) << "step " << n << ", frame " << time;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveStreamGateTest, ::testing::ValuesIn(kGateCases),
                         [](const ::testing::TestParamInfo<GateCase>& param) { return param.param.name; });

}  // namespace
