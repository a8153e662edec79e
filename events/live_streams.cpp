/*
 * Decides under one lock whether a live-stream event passes, keeping for each source a count of
 * the events since its last key frame.
 */
#include "events/live_streams.h"

namespace {

const uint64_t kStreamLimit = 765;  // non-key-frame events a stream may still take: 766 in all

}  // namespace

int LiveStreamGate::Admit(const _EventParmsIn& event)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto stream = m_liveStreams.find(event.source);
    const bool keyFrame = event.keyFrame == 1;
    if (stream == m_liveStreams.end()) {
        if (!keyFrame)
            return EVR_NO_KEY_FRAME;
        stream = m_liveStreams.emplace(event.source, 0).first;
    } else if (keyFrame) {
        stream->second = 0;
    } else if (stream->second > kStreamLimit) {
        m_liveStreams.erase(stream);
        return EVR_STREAM_OVERRUN;
    } else {
        ++stream->second;
    }
    // The throttle is checked after the count is kept, so a throttled event also ends the stream,
    // and that source's next event must be a key frame.
    if (m_throttling.load()) {
        m_liveStreams.erase(stream);
        return EVR_THROTTLED;
    }
    return EVR_OK;
}

void LiveStreamGate::Close(uint64_t source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_liveStreams.erase(source);
}
