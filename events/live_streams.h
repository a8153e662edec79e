// The live-stream gate: a live video stream starts at a key frame, carries at
// most 766 events after each, and is refused while memory is low.
#ifndef EVENTS_LIVE_STREAMS_H
#define EVENTS_LIVE_STREAMS_H

#include <dvrplugin.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

class LiveStreamGate {
public:
    LiveStreamGate() = default;
    LiveStreamGate(const LiveStreamGate&) = delete;
    LiveStreamGate& operator=(const LiveStreamGate&) = delete;

    // A live stream event: category 0 with class bit 24.
    static bool IsLiveStream(const _EventParmsIn& event)
    {
        return (event.flags & EVF_CATEGORY_0) && (event.eventId & EVENT_ID_LIVE_STREAM);
    }
    // EVR_OK when the event may pass, else the refusal; a refusal other than
    // a missing key frame closes the source's stream.
    int Admit(const _EventParmsIn& event);
    // Closes the source's stream, for an admitted event that was dropped
    // after all; its next event must be a key frame.
    void Close(uint64_t source);

    // The memory watch's verdict; takes effect from the next live event.
    void Throttle(bool throttling) { m_throttling.store(throttling); }
    bool Throttling() const { return m_throttling.load(); }

private:
    std::mutex m_lock;
    std::map<uint64_t, uint64_t> m_liveStreams;  // source: events since its last key frame
    std::atomic<bool> m_throttling{false};
};

#endif
