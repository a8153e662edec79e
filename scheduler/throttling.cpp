#include "core/dvrcore.h"

#include "core/xml_files.h"
#include "scheduler/system_services.h"

#include <tinyxml.h>

namespace {

const char* const kLowMessage = "available system memory is low, throttling video";
const char* const kClearMessage = "available system memory ok, not throttling video";
const long kHoldOffSeconds = 59;  // the all-clear needs more than this since the latest low sample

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

bool dvrcore::Config()
{
    // Anything short of a readable integer switch leaves throttling on.
    bool throttling = true;
    TiXmlDocument document;
    if (zq::core::LoadFileProtected(document, documentName)) {
        const TiXmlElement* memory = TiXmlHandle(&document).FirstChildElement().FirstChildElement("Memory").ToElement();
        int value = 0;
        if (memory && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS)
            throttling = value != 0;
    }
    Config(throttling);
    return throttling;
}

void dvrcore::Config(bool throttling)
{
    TiXmlDocument document;
    MemoryDocument(document, true, throttling);
    zq::core::SaveFileProtected(document, documentName);  // a failed save changes nothing for the plugins
    BroadcastXML(document, EVF_BROADCAST);
}

void dvrcore::Alarm(long time)
{
    TiXmlDocument document;
    MemoryDocument(document, false, m_throttling.load())->SetAttribute("Time", zq::core::XmlInt(time));
    BroadcastXML(document, EVF_CATEGORY_2);
}

void dvrcore::Throttle(bool low, long now)
{
    m_throttling = low;
    if (low) {
        if (m_throttleStart == 0) {
            Log(kLowMessage);
            Alarm(now);
        }
        m_throttleStart = now;
    } else if (m_throttleStart != 0 && now - m_throttleStart > kHoldOffSeconds) {
        Log(kClearMessage);
        Alarm(m_throttleStart);
        m_throttleStart = 0;
        // What the low period took, the allocator would keep for good.
        m_system->ReleaseFreeMemory();
    }
}
