// Recorder: writes the camera's frames to "recording.bin" and plays the
// recording back to whoever asks for it.
//
// Recording. The frames arrive through Write on the core's event thread,
// which every plugin shares, so Write does no file work: it keeps the buffer
// (keep = 1) and queues it. A thread of the recorder's own appends each
// frame to the file and then gives the buffer back to the core with an
// EVF_RELEASE event.
//
// Playback. A read request (source 0) whose identifier, in its request form,
// fits the recorder's category-1 mask reaches Read on a thread of its own.
// Read is then a provider: it raises the recorded frames carrying the
// request, from the start of the recording and then following it as it
// grows, and the core paces it: each frame waits until the previous one was
// delivered and freed. It stops when the core refuses a frame (the request
// was cancelled, or the service stops) or when the recording is closed.
//
// The file holds one record per frame: its length as a uint32_t, then its
// bytes.
#include "examples.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kFileName = "recording.bin";  // in the working directory: beside the service
const auto kReportPeriod = std::chrono::seconds(2);

struct Frame {
    void* data;  // the core's buffer, kept until released
    uint32_t length;
};

PIEntry g_raise;  // the core's event entry, from Load
std::thread g_writer;
FILE* g_file;  // the writer thread's alone while it runs

// Shared by Write, the writer thread and the Read calls.
std::mutex g_lock;
std::condition_variable g_changed;  // a frame queued or written, a reader gone, closing
std::deque<Frame> g_queue;
bool g_recording;
bool g_closing;
long g_written;  // bytes of whole records in the file: what readers may read
uint64_t g_frames;
int g_readers;

// ---- recording ----

bool Append(const Frame& frame)
{
    return fwrite(&frame.length, sizeof frame.length, 1, g_file) == 1 &&
           fwrite(frame.data, 1, frame.length, g_file) == frame.length && fflush(g_file) == 0;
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
    const long kib = g_written / 1024;
    lock.unlock();
    Say("recorder: %s%llu frames (%ld KiB) in %s", what, frames, kib, kFileName);
}

void WriteFrames()
{
    auto nextReport = Clock::now() + kReportPeriod;
    Frame frame;
    while (NextFrame(frame)) {
        const bool written = Append(frame);
        PIReleaseBuffer(g_raise, RECORDER_ID, frame.data);
        if (written) {
            std::lock_guard<std::mutex> lock(g_lock);
            g_written += static_cast<long>(sizeof frame.length + frame.length);
            ++g_frames;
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

// Waits until the file holds more than `position` bytes; false once the
// recording is closed and there is no more.
bool AwaitRecord(long position)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [position] { return g_written > position || g_closing; });
    return g_written > position;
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

bool ReadRecord(FILE* file, std::vector<unsigned char>& frame)
{
    uint32_t length = 0;
    if (fread(&length, sizeof length, 1, file) != 1)
        return false;
    frame.resize(length);
    return fread(frame.data(), 1, length, file) == length;
}

void PlayBack(uint64_t request)
{
    Say("recorder: playing the recording back for request %llu", static_cast<unsigned long long>(request));
    FILE* file = fopen(kFileName, "rb");
    const char* end = file ? "the recording was closed" : "no recording";
    uint64_t played = 0;
    std::vector<unsigned char> frame;
    for (long position = 0; file && AwaitRecord(position);) {
        if (!ReadRecord(file, frame)) {
            end = "read error";
            break;
        }
        position += static_cast<long>(sizeof(uint32_t) + frame.size());
        if (RaisePlayback(request, frame) != EVR_OK) {
            end = "refused: cancelled, or the service stops";
            break;
        }
        ++played;
    }
    if (file)
        fclose(file);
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
    g_file = fopen(kFileName, "wb");
    if (!g_file)
        return 2;  // reported as the open code in plugins.xml
    try {
        g_writer = std::thread(WriteFrames);
    } catch (const std::system_error&) {
        fclose(g_file);
        g_file = nullptr;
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
    if (g_file)
        fclose(g_file);
    g_file = nullptr;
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
