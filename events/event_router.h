// The entry of every event, on the caller's thread: releases and cancels
// done at once, read requests handed to the plugins that serve them, other
// events admitted, copied and queued.
#ifndef EVENTS_EVENT_ROUTER_H
#define EVENTS_EVENT_ROUTER_H

#include <dvrplugin.h>

class CReferenceCounter;
class EventHandler;
class LiveStreamGate;
class PluginTable;
class ProviderPacing;
class WorkerStarter;

// Holds no state of its own: each rule lives with the component it names.
// Callable from any thread; holds no lock while it waits, starts a thread or
// calls into a plugin.
class EventRouter {
public:
    EventRouter(EventHandler& handler, CReferenceCounter& holds, ProviderPacing& pacing, LiveStreamGate& liveStreams,
                PluginTable& plugins, WorkerStarter& workers);
    EventRouter(const EventRouter&) = delete;
    EventRouter& operator=(const EventRouter&) = delete;

    // Writes the outcome into out.result on every path.
    void PluginEvent(const _EventParmsIn& in, _EventParmsOut& out);

private:
    void Release(const _EventParmsIn& in);
    int Queue(const _EventParmsIn& in);
    void CancelRead(uint64_t request);
    int DispatchReadRequest(const _EventParmsIn& in);

    EventHandler& m_handler;
    CReferenceCounter& m_holds;
    ProviderPacing& m_pacing;
    LiveStreamGate& m_liveStreams;
    PluginTable& m_plugins;
    WorkerStarter& m_workers;
};

#endif
