// The event queue and the one thread that delivers what it holds, in queue
// order, to the plugins that should see each event.
#ifndef EVENTS_EVENT_HANDLER_H
#define EVENTS_EVENT_HANDLER_H

#include "events/delivery_watch.h"
#include "events/event_queue.h"
#include "events/heartbeat.h"

#include <dvrplugin.h>
#include <pt_sync.h>
#include <pt_thread.h>

#include <memory>

class CReferenceCounter;
class EventHandler;
class PluginDiagnostics;
class PluginTable;
class ProviderPacing;

class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(EventHandler& handler) : pt::thread(false), m_handler(handler) {}
    ~EventHandlerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    EventHandler& m_handler;
};

// Owns the queue, the trigger that wakes the thread, and the thread. The
// queue takes events from Open() until Close(), the thread delivers from
// Start() until Stop(). Delivery holds no lock while it calls a plugin; the
// plugin table does not change while the thread runs.
class EventHandler {
public:
    // Marks its progress on `heartbeat`, for the service's watchdog; calls
    // plugins through `diagnostics`, which hears of slow calls.
    EventHandler(PluginTable& plugins, CReferenceCounter& holds, ProviderPacing& pacing,
                 zq::events::Heartbeat& heartbeat, PluginDiagnostics& diagnostics);
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    void Open() { m_events.Open(); }
    // Any thread: queues the record, whose payload copy the queue now owns,
    // and wakes the thread. EVR_OK, or EVR_REFUSED once closed, or
    // EVR_NO_MEMORY.
    int Queue(const _EventParmsIn& record);
    // Any thread: wakes the thread without an event.
    void Wake() { m_trigger.post(); }

    // Starts the thread; throws when no thread can be made.
    void Start();
    // Delivers everything queued so far, the plugins being still open, and
    // ends the thread; what is queued meanwhile cannot hold the stop back.
    void Stop();
    // Refuses events from now on and frees the payloads of those still
    // queued, undelivered; says how many there were.
    void Close();

    // The thread's loop; true once it has passed the stop's mark.
    bool ProcessEvents();
    void Run();

    size_t Queued() const { return m_events.Size(); }
    zq::events::DeliveryWatch& Watch() { return m_watch; }

private:
    // Blocks until an event may be waiting.
    void WaitForEvents();
    void Deliver(const _EventParmsIn& event);

    PluginTable& m_plugins;
    CReferenceCounter& m_holds;
    ProviderPacing& m_pacing;
    zq::events::Heartbeat& m_heartbeat;
    PluginDiagnostics& m_diagnostics;
    // Lives as long as the handler, so that a plugin thread posting late
    // never touches a destroyed object.
    pt::trigger m_trigger{true, false};
    zq::events::EventQueue m_events;
    zq::events::DeliveryWatch m_watch;
    // Events have been coming close together: the thread looks for the next
    // one for a moment before it sleeps. Handler thread only.
    bool m_streaming = false;
    std::unique_ptr<EventHandlerThread> m_thread;
};

#endif
