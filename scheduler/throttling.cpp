#include "scheduler/throttling.h"

#include "events/core_messages.h"
#include "events/live_streams.h"
#include "scheduler/system_services.h"
#include "scheduler/xml_files.h"

#include <dvrplugin.h>

#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const char* documentName = "core.xml";

namespace {

const char* const kLowMessage = "available system memory is low, throttling video";
const char* const kClearMessage = "available system memory ok, not throttling video";
const long kHoldOffSeconds = 59;  // the all-clear needs more than this since the latest low sample

// A signed 32-bit decimal written plainly: the document library's own
// reading takes "0x1", "0.9" or "4294967296" for 0, and a reader who meant
// throttling on would find it off.
bool PlainInteger(const char* text, int& value)
{
    if (text == nullptr)
        return false;
    const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits))
        return false;
    errno = 0;
    const long long number = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

// Declaration, root "Kelm" (with "Delta" = 0 when asked) and its "Memory" child.
TiXmlElement* MemoryDocument(TiXmlDocument& document, bool withDelta, bool throttling)
{
    document.InsertEndChild(TiXmlDeclaration());
    TiXmlElement root("Kelm");
    if (withDelta)
        root.SetAttribute("Delta", 0);
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", zq::core::XmlInt(CORE_ID));
    memory.SetAttribute("Throttling", throttling ? 1 : 0);
    root.InsertEndChild(memory);
    return document.InsertEndChild(root)->FirstChildElement("Memory");
}

}  // namespace

MemoryWatch::MemoryWatch(CoreMessages& messages, LiveStreamGate& liveStreams)
    : m_messages(messages), m_liveStreams(liveStreams), m_system(&RealSystem())
{
}

bool MemoryWatch::Config()
{
    // Anything short of a readable integer switch leaves throttling on.
    bool throttling = true;
    TiXmlDocument document;
    if (zq::core::LoadFileProtected(document, documentName)) {
        const TiXmlElement* memory = TiXmlHandle(&document).FirstChildElement().FirstChildElement("Memory").ToElement();
        int value = 0;
        if (memory && PlainInteger(memory->Attribute("Throttling"), value))
            throttling = value != 0;
    }
    Config(throttling);
    return throttling;
}

void MemoryWatch::Config(bool throttling)
{
    TiXmlDocument document;
    MemoryDocument(document, true, throttling);
    zq::core::SaveFileProtected(document, documentName);  // a failed save changes nothing for the plugins
    m_messages.BroadcastXML(document, EVF_BROADCAST);
}

void MemoryWatch::Alarm(long time)
{
    TiXmlDocument document;
    MemoryDocument(document, false, m_liveStreams.Throttling())->SetAttribute("Time", zq::core::XmlInt(time));
    m_messages.BroadcastXML(document, EVF_CATEGORY_2);
}

void MemoryWatch::Throttle(bool low, long now)
{
    m_liveStreams.Throttle(low);
    if (low) {
        if (m_throttleStart == 0) {
            m_messages.Log(kLowMessage);
            Alarm(now);
        }
        m_throttleStart = now;
    } else if (m_throttleStart != 0 && now - m_throttleStart > kHoldOffSeconds) {
        m_messages.Log(kClearMessage);
        Alarm(m_throttleStart);
        m_throttleStart = 0;
        // What the low period took, the allocator would keep for good.
        m_system->ReleaseFreeMemory();
    }
}
