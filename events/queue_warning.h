// A word in the log while the event queue is long or its events wait long.
#ifndef EVENTS_QUEUE_WARNING_H
#define EVENTS_QUEUE_WARNING_H

#include <cstdint>

class EventHandler;
class PluginTable;

// The queue has no bound by design; past a size or a wait it is worth a
// warning, naming the plugin that holds delivery up, since a flood at a slow
// subscriber grows the process until the kernel ends it and holds back
// everything queued behind it. Looked at by the scheduler on every pass.
class QueueWarning {
public:
    QueueWarning(EventHandler& handler, const PluginTable& plugins) : m_handler(handler), m_plugins(plugins) {}

    // At most one warning in so many seconds.
    void Look();

private:
    EventHandler& m_handler;
    const PluginTable& m_plugins;
    int64_t m_lastWarning = 0;  // the scheduler's thread only
};

#endif
