// The entry of every event, on the caller's thread: releases and cancels
// done at once, read requests handed to the plugins that serve them, other
// events admitted, copied and queued.
#ifndef EVENTS_EVENT_ROUTER_H
#define EVENTS_EVENT_ROUTER_H

#include "workers/plugin_diagnostics.h"

#include <dvrplugin.h>

class CReferenceCounter;
class EventHandler;
class LiveStreamGate;
class PluginTable;
class ProviderPacing;
class WorkerStarter;

// Holds no state of its own: each rule lives with the component it names.
// Callable from any thread; holds no lock while it waits, starts a thread or
// calls into a plugin. What a plugin gets wrong goes to `diagnostics`, from
// paths that an accepted event never takes.
class EventRouter {
public:
    EventRouter(EventHandler& handler, CReferenceCounter& holds, ProviderPacing& pacing, LiveStreamGate& liveStreams,
                PluginTable& plugins, WorkerStarter& workers, PluginDiagnostics& diagnostics);
    EventRouter(const EventRouter&) = delete;
    EventRouter& operator=(const EventRouter&) = delete;

    // Writes the outcome into out.result on every path.
    void PluginEvent(const _EventParmsIn& in, _EventParmsOut& out);

private:
    void Release(const _EventParmsIn& in);
    // EVR_OK, or the refusal's code with `why` set.
    int Queue(const _EventParmsIn& in, zq::Refusal& why);
    void CancelRead(uint64_t request);
    int DispatchReadRequest(const _EventParmsIn& in);
    // The odd events among those that pass: records not the boundary's,
    // release or cancel bits that make no release or cancel, identifier 0,
    // read requests without a number.
    void LookAtOddEvent(const _EventParmsIn& in);

    EventHandler& m_handler;
    CReferenceCounter& m_holds;
    ProviderPacing& m_pacing;
    LiveStreamGate& m_liveStreams;
    PluginTable& m_plugins;
    WorkerStarter& m_workers;
    PluginDiagnostics& m_diagnostics;
};

#endif
