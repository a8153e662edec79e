// Synthetic camera: raises a live video stream of about 25 frames a second
// from a thread of its own, and counts the frames the core refused.
//
// A live stream event has category 0 and class bit 24 in its identifier.
// The core admits it only while the stream is open: a key frame opens it,
// and a refusal (memory low, too many frames since the last key frame)
// closes it again, so the camera starts over with a key frame.
#include "examples.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const auto kFramePeriod = std::chrono::milliseconds(40);
const uint64_t kKeyFrameInterval = 25;  // one a second; the core allows at most 766 frames between two
const auto kReportPeriod = std::chrono::seconds(2);

PIEntry g_raise;  // the core's event entry, from Load
std::thread g_thread;
std::atomic<bool> g_stop{false};

const char* ResultName(int result)
{
    switch (result) {
    case EVR_NO_KEY_FRAME: return "no key frame";
    case EVR_STREAM_OVERRUN: return "overrun";
    case EVR_THROTTLED: return "throttled";
    case EVR_NO_MEMORY: return "no memory";
    default: return "refused";
    }
}

void Report(const char* what, uint64_t admitted, const std::map<int, uint64_t>& refused)
{
    std::string refusals;
    for (const auto& [result, count] : refused)
        refusals += ", " + std::to_string(count) + " " + ResultName(result);
    Say("camera: %s%llu frames admitted%s", what, static_cast<unsigned long long>(admitted),
        refusals.empty() ? ", none refused" : refusals.c_str());
}

// The core copies the record and the payload before it returns, so one
// frame buffer serves every call.
int RaiseFrame(std::vector<unsigned char>& frame, uint64_t number, bool keyFrame)
{
    memcpy(frame.data(), &number, sizeof number);
    _EventParmsIn event{};
    event.length = static_cast<int32_t>(frame.size());
    event.data = frame.data();
    event.source = CAMERA_ID;
    event.flags = EVF_CATEGORY_0;
    event.eventId = CAMERA_FRAME_EVENT;
    event.keyFrame = keyFrame ? 1 : 0;
    return PIRaise(g_raise, &event);
}

void Run()
{
    std::vector<unsigned char> frame(FRAME_BYTES, 0x80);
    uint64_t admitted = 0;
    std::map<int, uint64_t> refused;
    bool streamOpen = false;
    auto next = Clock::now();
    auto nextReport = next + kReportPeriod;
    for (uint64_t number = 0; !g_stop; ++number) {
        const int result = RaiseFrame(frame, number, !streamOpen || number % kKeyFrameInterval == 0);
        streamOpen = result == EVR_OK;
        if (streamOpen)
            ++admitted;
        else
            ++refused[result];
        if (Clock::now() >= nextReport) {
            Report("", admitted, refused);
            nextReport += kReportPeriod;
        }
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
    }
    Report("stopped after ", admitted, refused);
}

}  // namespace

PI_ENTRY(Load)
{
    g_raise = static_cast<_PILoadIn*>(in)->eventEntry;
    static_cast<_PILoadOut*>(out)->id = CAMERA_ID;  // it only raises events: no masks
    return 0;
}

PI_ENTRY(Open)
{
    g_stop = false;
    try {
        g_thread = std::thread(Run);
    } catch (const std::system_error&) {
        return 1;  // no exception may cross the boundary; the open code reports it
    }
    return 0;
}

// The thread must not outlive the plugin: its code goes away right after
// Unload. Close comes first, while every other plugin is still loaded.
PI_ENTRY(Close)
{
    g_stop = true;
    if (g_thread.joinable())
        g_thread.join();
    return 0;
}
