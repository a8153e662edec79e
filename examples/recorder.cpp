// Recorder: keeps the camera's latest frames in "recording.bin", a ring of
// fixed size, and plays the recording back to whoever asks for it.
//
// Recording. The frames arrive through Write on the core's event thread,
// which every plugin shares, so Write does no file work: it keeps the buffer
// (keep = 1) and queues it. A thread of the recorder's own writes each
// frame into the ring and then gives the buffer back to the core with an
// EVF_RELEASE event.
//
// Playback. A read request (source 0) whose identifier, in its request form,
// fits the recorder's category-1 mask reaches Read on a thread of its own.
// Read is then a provider: it raises the recorded frames carrying the
// request, from the oldest frame still in the ring and then following the
// recording, and the core paces it: each frame waits until the previous one
// was delivered and freed. It stops when the core refuses a frame (the
// request was cancelled, or the service stops) or when the recording is
// closed.
//
// The ring. Frame n (counting from 0) goes into slot n % kRingFrames, so the
// file never grows past kRingFrames slots, however long the service runs. A
// slot is a header, the frame's sequence number (n + 1; 0 for a slot never
// written) and its length, then the frame, padded to kSlotBytes. A frame
// longer than kMaxFrameBytes is not recorded.
#include "examples.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// A minute at the camera's 25 frames a second. Tests build a shorter ring to
// see it wrap.
#ifndef RECORDER_RING_FRAMES
#define RECORDER_RING_FRAMES 1500
#endif

namespace {

using Clock = std::chrono::steady_clock;

const char* const kFileName = "recording.bin";  // in the working directory: beside the service
const auto kReportPeriod = std::chrono::seconds(2);
const uint64_t kRingFrames = RECORDER_RING_FRAMES;
const uint32_t kMaxFrameBytes = 16 * 1024;

struct SlotHeader {
    uint64_t sequence;  // frame number + 1; 0 in a slot never written
    uint32_t length;
    uint32_t reserved;
};
const off_t kSlotBytes = sizeof(SlotHeader) + kMaxFrameBytes;

off_t SlotOffset(uint64_t number)
{
    return static_cast<off_t>(number % kRingFrames) * kSlotBytes;
}

struct Frame {
    void* data;  // the core's buffer, kept until released
    uint32_t length;
};

PIEntry g_raise;  // the core's event entry, from Load
std::thread g_writer;
int g_file = -1;  // the writer thread's alone while it runs; readers open their own

// Shared by Write, the writer thread and the Read calls.
std::mutex g_lock;
std::condition_variable g_changed;  // a frame queued or written, a reader gone, closing
std::deque<Frame> g_queue;
bool g_recording;
bool g_closing;
uint64_t g_frames;  // frames written so far; the writer's next frame has this number
uint64_t g_tooLarge;
int g_readers;

// ---- recording ----

bool WriteSlot(uint64_t number, const Frame& frame)
{
    SlotHeader header{number + 1, frame.length, 0};
    const iovec parts[] = {{&header, sizeof header}, {frame.data, frame.length}};
    return pwritev(g_file, parts, 2, SlotOffset(number)) == static_cast<ssize_t>(sizeof header + frame.length);
}

// False once the recorder is closing and every queued frame is written.
bool NextFrame(Frame& frame)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [] { return !g_queue.empty() || g_closing; });
    if (g_queue.empty())
        return false;
    frame = g_queue.front();
    g_queue.pop_front();
    return true;
}

void Report(const char* what)
{
    std::unique_lock<std::mutex> lock(g_lock);
    const unsigned long long frames = g_frames;
    const unsigned long long tooLarge = g_tooLarge;
    lock.unlock();
    Say("recorder: %s%llu frames, the latest %llu kept in %s (%llu too large)", what, frames,
        frames < kRingFrames ? frames : static_cast<unsigned long long>(kRingFrames), kFileName, tooLarge);
}

void WriteFrames()
{
    auto nextReport = Clock::now() + kReportPeriod;
    uint64_t number = 0;  // the writer alone changes g_frames
    Frame frame;
    while (NextFrame(frame)) {
        const bool fits = frame.length <= kMaxFrameBytes;
        const bool written = fits && WriteSlot(number, frame);
        PIReleaseBuffer(g_raise, RECORDER_ID, frame.data);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            if (written)
                g_frames = ++number;
            else if (!fits)
                ++g_tooLarge;
        }
        g_changed.notify_all();
        if (Clock::now() >= nextReport) {
            Report("");
            nextReport += kReportPeriod;
        }
    }
    Report("closed with ");
}

// ---- playback ----

// Waits until frame `number` is written; false once the recording is closed
// and there is no more.
bool AwaitFrame(uint64_t number)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [number] { return g_frames > number || g_closing; });
    return g_frames > number;
}

// The oldest frame the ring holds whole: the writer's next frame goes into
// the slot of the one before it.
uint64_t OldestFrame()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_frames < kRingFrames ? 0 : g_frames - kRingFrames + 1;
}

// Reads frame `number`, which must be written already. False when the
// writer overwrote it meanwhile, or on a read error.
bool ReadFrame(int file, uint64_t number, std::vector<unsigned char>& frame)
{
    SlotHeader header{};
    if (pread(file, &header, sizeof header, SlotOffset(number)) != static_cast<ssize_t>(sizeof header) ||
        header.sequence != number + 1 || header.length > kMaxFrameBytes)
        return false;
    frame.resize(header.length);
    if (pread(file, frame.data(), header.length, SlotOffset(number) + static_cast<off_t>(sizeof header)) !=
        static_cast<ssize_t>(header.length))
        return false;
    // The writer comes back to this slot with frame number + kRingFrames;
    // until it has, what was read is whole.
    std::lock_guard<std::mutex> lock(g_lock);
    return g_frames < number + kRingFrames;
}

int RaisePlayback(uint64_t request, std::vector<unsigned char>& frame)
{
    _EventParmsIn event{};
    event.length = static_cast<int32_t>(frame.size());
    event.data = frame.data();
    event.source = RECORDER_ID;
    event.request = request;  // what makes this a provider's payload, paced by the core
    event.flags = EVF_CATEGORY_1;
    event.eventId = PLAYBACK_EVENT;
    return PIRaise(g_raise, &event);
}

void PlayBack(uint64_t request)
{
    Say("recorder: playing the recording back for request %llu", static_cast<unsigned long long>(request));
    const int file = open(kFileName, O_RDONLY | O_CLOEXEC);
    const char* end = file >= 0 ? "the recording was closed" : "no recording";
    uint64_t played = 0;
    std::vector<unsigned char> frame;
    for (uint64_t number = OldestFrame(); file >= 0 && AwaitFrame(number);) {
        if (!ReadFrame(file, number, frame)) {
            // A consumer slower than the camera falls behind by a whole
            // ring: it goes on from the oldest frame left.
            const uint64_t oldest = OldestFrame();
            if (number < oldest) {
                number = oldest;
                continue;
            }
            end = "read error";
            break;
        }
        if (RaisePlayback(request, frame) != EVR_OK) {
            end = "refused: cancelled, or the service stops";
            break;
        }
        ++played;
        ++number;
    }
    if (file >= 0)
        close(file);
    Say("recorder: request %llu ended after %llu frames (%s)", static_cast<unsigned long long>(request),
        static_cast<unsigned long long>(played), end);
}

}  // namespace

PI_ENTRY(Load)
{
    g_raise = static_cast<_PILoadIn*>(in)->eventEntry;
    auto* self = static_cast<_PILoadOut*>(out);
    self->id = RECORDER_ID;
    self->eventMasks[0] = PI_QUEUED_FORM(CAMERA_FRAME_EVENT);  // Write: the camera's frames
    self->eventMasks[1] = PI_REQUEST_FORM(PLAYBACK_EVENT);     // Read: requests for a playback
    self->acceptsWrite = 1;
    self->acceptsRead = 1;
    return 0;
}

PI_ENTRY(Open)
{
    // A new recording at every start.
    g_file = open(kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_file < 0)
        return 2;  // reported as the open code in plugins.xml
    try {
        g_writer = std::thread(WriteFrames);
    } catch (const std::system_error&) {
        close(g_file);
        g_file = -1;
        return 1;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_recording = true;
    return 0;
}

PI_ENTRY(Write)
{
    const auto* event = static_cast<const _PIWriteIn*>(in);
    if (event->eventId != CAMERA_FRAME_EVENT || !event->data || event->length <= 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_recording || g_closing)
            return 0;
        g_queue.push_back({event->data, static_cast<uint32_t>(event->length)});
    }
    g_changed.notify_all();
    // The buffer stays valid until the writer thread releases it. The core
    // holds it too while this call runs, so an early release is harmless.
    static_cast<_PIWriteOut*>(out)->keep = 1;
    return 0;
}

PI_ENTRY(Read)
{
    const auto* call = static_cast<const _PIReadIn*>(in);
    // Request 0 is the standing read the core starts once for every reader;
    // the recorder has nothing to say unasked.
    if (call->request == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_recording || g_closing)
            return 0;
        ++g_readers;
    }
    PlayBack(call->request);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        --g_readers;
    }
    g_changed.notify_all();
    return 0;
}

// Delivery has stopped by now: no Write comes any more, and playbacks are
// refused or wake up to the closing.
PI_ENTRY(Close)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_closing = true;
    }
    g_changed.notify_all();
    if (g_writer.joinable())
        g_writer.join();
    if (g_file >= 0)
        close(g_file);
    g_file = -1;
    return 0;
}

// Read calls run this library's code on the core's threads; the library is
// released right after Unload, so they must all have returned.
PI_ENTRY(Unload)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [] { return g_readers == 0; });
    return 0;
}
