// The core's own output, raised as events like any plugin's: XML documents
// (status report, configuration, memory alarms) and lines of log text.
#ifndef EVENTS_CORE_MESSAGES_H
#define EVENTS_CORE_MESSAGES_H

#include <string>

class EventRouter;
class TiXmlDocument;

// Returns once the router has taken the event; a refusal is lost unnoticed.
// Callable from any thread.
class CoreMessages {
public:
    explicit CoreMessages(EventRouter& router) : m_router(router) {}

    // The document printed on one line, as an event with the given flags.
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags);
    // The text as a category-6 event.
    void Log(const std::string& text);

private:
    void Raise(const std::string& payload, uint64_t flags, uint64_t eventId);

    EventRouter& m_router;
};

#endif
