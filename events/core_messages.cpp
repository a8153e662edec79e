/*
 * Turns the core's XML documents and log lines into event records with CORE_ID as their source,
 * and passes them to the router the way a plugin raises an event.
 */
#include "events/core_messages.h"

#include "events/event_router.h"
#include "workers/boundary_records.h"

#include <tinyxml.h>

void CoreMessages::Raise(const std::string& payload, uint64_t flags, uint64_t eventId)
{
    auto in = zq::MakeRecord<_EventParmsIn>();
    in.length = static_cast<int32_t>(payload.size());
    // The record points into payload without copying it. This is enough because the router copies
    // the payload before Raise returns.
    in.data = const_cast<char*>(payload.data());
    in.source = CORE_ID;
    in.flags = flags;
    in.eventId = eventId;
    auto out = zq::MakeRecord<_EventParmsOut>();
    m_router.PluginEvent(in, out);
}

void CoreMessages::BroadcastXML(const TiXmlDocument& document, unsigned long flags)
{
    std::string text;
    text << document;  // compact: one line, no indentation
    Raise(text, flags, EVENT_ID_XML);
}

void CoreMessages::Log(const std::string& text) { Raise(text, EVF_CATEGORY_6, EVENT_ID_LOG); }
