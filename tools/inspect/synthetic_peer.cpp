/*
 * Acts as another plugin against an exercised one. It builds boundary records and passes them to
 * FlatPluginEvent under an identifier of its own, and it uses PluginWatch to wait until the plugin
 * goes quiet or is called. Exercise first delivers broadcasts, control events and a pair of events
 * for each category the plugin takes through Write. Then, if the plugin reads, it sends one read
 * request for each category it serves, followed by a cancel. The plugin's Load output is kept by
 * value, and its masks decide which categories and identifiers are used.
 */
#include "synthetic_peer.h"

#include "mask_description.h"
#include "plugin_watch.h"

#include "core/flat_plugin_event.h"
#include "workers/boundary_records.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Any identifier the plugin is unlikely to hold; the next one when it does.
const uint64_t kPeerId = 0x7EE70001;
// Broadcasts and control events carry no identifier to the plugin.
const uint64_t kPeerEventId = 0x7E0001;
const uint64_t kCategoryFlags[PI_EVENT_MASKS] = {
    EVF_CATEGORY_0, EVF_CATEGORY_1, EVF_CATEGORY_2, EVF_CATEGORY_3, EVF_CATEGORY_4,
    EVF_CATEGORY_5, EVF_CATEGORY_6, EVF_CATEGORY_7, EVF_CATEGORY_8};
// Printable, for plugins that print what they get.
const char kPayload[] = "varidaroza-inspect --exercise: the payload of a synthetic event";
const auto kReadLimit = std::chrono::seconds(1);
// Time for a provider to answer before its request is cancelled.
const auto kAnswerTime = std::chrono::milliseconds(100);

// The event enters the core as if a plugin had raised it. A fresh result record is made for each
// call, and only its result comes back, which the callers here ignore.
int RaiseThroughCore(_EventParmsIn& event)
{
    auto out = zq::MakeRecord<_EventParmsOut>();
    FlatPluginEvent(&event, &out);
    return out.result;
}

}  // namespace

// The peer's identifier must differ from the plugin's own: if the plugin's identifier is kPeerId,
// the peer uses kPeerId + 1.
SyntheticPeer::SyntheticPeer(PluginWatch& watch, const _PILoadOut& self)
    : m_watch(watch), m_self(self), m_id(self.id == kPeerId ? kPeerId + 1 : kPeerId)
{
}

void SyntheticPeer::Exercise()
{
    m_watch.AwaitQuiet();  // the status report and the configuration first
    Deliveries();
    // The deliveries must settle before the counts are read, so that the Write and IOCTL figures
    // below include every one of them.
    m_watch.AwaitQuiet();
    m_watch.Exercised(std::to_string(m_watch.Deliveries(PI_ENTRY_WRITE)) + " Write calls, " +
                      std::to_string(m_watch.Deliveries(PI_ENTRY_IOCTL)) + " IOCTL calls");
    if (m_self.acceptsRead)
        ReadRequests();
}

void SyntheticPeer::Raise(uint64_t flags, uint64_t eventId, bool payload, uint8_t keyFrame)
{
    auto event = zq::MakeRecord<_EventParmsIn>();
    event.source = m_id;
    event.flags = flags;
    event.eventId = eventId;
    event.keyFrame = keyFrame;
    if (payload) {
        event.data = const_cast<char*>(kPayload);
        // The length leaves out the terminating NUL.
        event.length = static_cast<int32_t>(sizeof(kPayload) - 1);
    }
    RaiseThroughCore(event);
}

void SyntheticPeer::Deliveries()
{
    for (bool payload : {true, false}) {
        Raise(EVF_BROADCAST, kPeerEventId, payload);
        Raise(EVF_CONTROL, kPeerEventId, payload);
    }
    if (!m_self.acceptsWrite)
        return;
    for (int k = 0; k < PI_EVENT_MASKS; ++k) {
        // The identifier with every bit the mask takes: one it takes for sure.
        const uint64_t eventId = QueuedIdentifierBits(m_self.eventMasks[k]);
        if (eventId == 0)
            continue;  // no mask, or one that takes nothing but 0
        // A category-0 identifier that carries the live-stream bit gets a sequence of frames
        // instead of the plain pair.
        if (kCategoryFlags[k] == EVF_CATEGORY_0 && (eventId & EVENT_ID_LIVE_STREAM)) {
            LiveStream(eventId);
            continue;
        }
        Raise(kCategoryFlags[k], eventId, true);
        Raise(kCategoryFlags[k], eventId, false);
    }
}

void SyntheticPeer::LiveStream(uint64_t eventId)
{
    // The sequence is a key frame, three ordinary frames, one frame with no payload, and another
    // key frame.
    Raise(EVF_CATEGORY_0, eventId, true, 1);
    for (int frame = 0; frame < 3; ++frame)
        Raise(EVF_CATEGORY_0, eventId, true);
    Raise(EVF_CATEGORY_0, eventId, false);
    Raise(EVF_CATEGORY_0, eventId, true, 1);
}

void SyntheticPeer::ReadRequests()
{
    for (int k = 0; k < PI_EVENT_MASKS; ++k) {
        const uint64_t eventId = RequestIdentifierBits(m_self.eventMasks[k]);
        if (eventId == 0)
            continue;
        // Unique in the system, as the guide asks of every requester.
        const uint64_t request = (m_id << 32) | static_cast<uint64_t>(k + 1);
        char number[24];
        std::snprintf(number, sizeof(number), "0x%llX", static_cast<unsigned long long>(request));
        auto ask = zq::MakeRecord<_EventParmsIn>();
        ask.request = request;
        ask.flags = kCategoryFlags[k];
        ask.eventId = eventId;
        ask.data = const_cast<char*>(kPayload);
        ask.length = static_cast<int32_t>(sizeof(kPayload) - 1);
        RaiseThroughCore(ask);
        // With false, the wait is for the plugin's Read to be called. With true, below, it is for
        // that Read to return.
        if (!m_watch.AwaitRead(request, false, kReadLimit)) {
            m_watch.Note(std::string("its Read was not called for read request ") + number);
            continue;
        }
        // The provider gets kAnswerTime to answer before the cancel is raised.
        std::this_thread::sleep_for(kAnswerTime);
        auto cancel = zq::MakeRecord<_EventParmsIn>();
        cancel.request = request;
        cancel.flags = EVF_CANCEL_READ;
        RaiseThroughCore(cancel);
        // Deliveries caused by the cancel must settle before the request is counted as exercised.
        m_watch.AwaitQuiet();
        m_watch.Exercised(std::string("read request ") + number + " and its cancel");
        if (!m_watch.AwaitRead(request, true, kReadLimit))
            m_watch.Note(std::string("its Read for request ") + number +
                         " had not returned a second after the cancel; it must have by the time its Unload returns");
    }
}
