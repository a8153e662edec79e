#include "core/boundary_records.h"
#include "core/dvrcore.h"

#include <tinyxml.h>

namespace {

// The core raises its own output as events, like any plugin.
void RaiseFromCore(dvrcore& core, const std::string& payload, uint64_t flags, uint64_t eventId)
{
    auto in = zq::core::MakeRecord<_EventParmsIn>();
    in.length = static_cast<int32_t>(payload.size());
    in.data = const_cast<char*>(payload.data());
    in.source = CORE_ID;
    in.flags = flags;
    in.eventId = eventId;
    auto out = zq::core::MakeRecord<_EventParmsOut>();
    core.PluginEvent(&in, &out);
}

}  // namespace

void dvrcore::BroadcastXML(const TiXmlDocument& document, unsigned long flags)
{
    std::string text;
    text << document;  // compact: one line, no indentation
    RaiseFromCore(*this, text, flags, EVENT_ID_XML);
}

void dvrcore::Log(const std::string& text) { RaiseFromCore(*this, text, EVF_CATEGORY_6, EVENT_ID_LOG); }
