// The one core object: the front of the plugin host. It owns the components
// that do the work and wires them together; each of its verbs is a thin call
// into one of them. docs/architecture.md draws the whole.
#ifndef CORE_DVRCORE_H
#define CORE_DVRCORE_H

#include "buffers/provider_pacing.h"
#include "core/plugin_lifecycle.h"
#include "core/plugin_loader.h"
#include "buffers/reference_counter.h"
#include "events/core_messages.h"
#include "events/event_handler.h"
#include "events/heartbeat.h"
#include "events/event_router.h"
#include "events/live_streams.h"
#include "events/queue_warning.h"
#include "scheduler/scheduler_thread.h"
#include "scheduler/throttling.h"
#include "workers/plugin_diagnostics.h"
#include "workers/plugin_info.h"
#include "workers/plugin_table.h"
#include "workers/worker_starter.h"

#include <dvrplugin.h>

#include <wx/filename.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class SystemServices;
class TiXmlDocument;

class dvrcore {
public:
    // Initialises members only: no thread, no file, no library, so the
    // object may be built before a fork and destroyed without a start.
    explicit dvrcore(const wxFileName& file);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // False when the core could not start (no thread to be had, say); what
    // had started is stopped again by then.
    bool Start();
    // Safe on a core that never started, and a second time.
    void Stop();

    // Plugin discovery, start-up and teardown.
    bool LoadPlugins();
    bool InitPlugins();
    bool CleanupPlugins()
    {
        m_lifecycle.CloseAll();
        return true;
    }
    bool UnloadPlugins()
    {
        m_lifecycle.UnloadAll();
        return true;
    }

    // The entry of every event; callable from any thread. Always 0: the
    // outcome is in out->result.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    bool InitEventHandler();
    bool CleanupEventHandler();
    // The handler thread's drain, which that thread runs itself: true once
    // it has passed the stop's mark.
    bool ProcessEvents() { return m_eventHandler.ProcessEvents(); }
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags) { m_messages.BroadcastXML(document, flags); }
    void Log(const std::string& text) { m_messages.Log(text); }

    // Worker threads and provider registration.
    bool ProvideWorkerThread(PLUGININFO& plugin);
    bool DeleteWorkerThread(PLUGININFO& plugin);
    bool StartAsyncReader(PLUGININFO& plugin);
    // No flow of the service starts a standing write; the core's interface
    // offers it all the same.
    bool StartAsyncWriter(PLUGININFO& plugin);
    bool StopAsyncReader(PLUGININFO& plugin);
    bool StopAsyncWriter(PLUGININFO& plugin);
    // Worker threads register themselves with the pacing directly; kept for
    // callers of the core's own interface.
    void ReadThread(unsigned long readId, unsigned long threadId, bool add);

    // Scheduler, configuration and memory throttling.
    bool InitScheduler();
    bool CleanupScheduler();
    bool Config() { return m_memory.Config(); }
    void Config(bool throttling) { m_memory.Config(throttling); }
    void Alarm(long time) { m_memory.Alarm(time); }
    void Throttle(bool low, long now) { m_memory.Throttle(low, now); }

    // The clock, memory and heap readings the scheduler takes. Tests hand in
    // their own; the default is the real system. Set before Start().
    void UseSystem(SystemServices& system) { m_memory.UseSystem(system); }
    // For varidaroza-inspect --exercise, before Start(): the event entry
    // plugins get in their Load (one that watches and forwards to
    // FlatPluginEvent), and a listener to every diagnostic line.
    void UseEventEntry(PIEntry entry) { m_loader.UseEventEntry(entry); }
    void ListenToDiagnostics(PluginDiagnostics::Listener& listener) { m_diagnostics.Listen(&listener); }
#ifdef DVR_TEST_POINTS
    // Test build only, before Start(): where payload copies come from and go
    // back to, and how long a provider waits before the wait counts as long.
    void UsePayloadHeap(ProviderPacing::Allocate allocate, ProviderPacing::Release release)
    {
        m_pacing.UseHeap(allocate, release);
    }
    void UseProviderLongWait(int milliseconds) { m_pacing.UseLongWait(milliseconds); }
#endif

    // Read-only views, for the host's tools and for tests.
    std::vector<std::string> PluginFileNames() const { return m_plugins.FileNames(); }
    const std::vector<std::string>& NotLoaded() const { return m_loader.NotLoaded(); }
    size_t ProviderCount() const { return m_pacing.Providers(); }
    size_t QueuedEvents() const { return m_eventHandler.Queued(); }
    size_t HeldBuffers() const { return m_refCounter.Size(); }
    bool Throttling() const { return m_liveStreams.Throttling(); }
    // Worker calls still running plugin code; a core with any left must stay
    // in place, since those threads still use it.
    int RunningWorkerCalls() const { return m_runningWorkerCalls.load(); }
    // For the service's watchdog, from one thread: why the event handler or
    // the scheduler has made no progress for `limit`; empty while they do.
    std::string Stalled(zq::events::Heartbeat::Clock::duration limit)
    {
        return m_heartbeat.Stalled(zq::events::Heartbeat::Clock::now(), limit);
    }

private:
    // In the order of their dependencies: each is built on those above it.
    ProviderPacing m_pacing;
    // Used by the handler several times per event, while producers write the
    // queue for every event: it starts a cache line (64 bytes) of its own.
    alignas(64) CReferenceCounter m_refCounter;
    PluginTable m_plugins;
    PluginDiagnostics m_diagnostics{m_plugins, m_refCounter};
    WorkerStarter m_workers{m_pacing, m_diagnostics};
    zq::events::Heartbeat m_heartbeat;  // marked by the event handler and the scheduler
    EventHandler m_eventHandler{m_plugins, m_refCounter, m_pacing, m_heartbeat, m_diagnostics};
    LiveStreamGate m_liveStreams;
    EventRouter m_router{m_eventHandler, m_refCounter, m_pacing, m_liveStreams, m_plugins, m_workers, m_diagnostics};
    CoreMessages m_messages{m_router};
    QueueWarning m_queueWarning{m_eventHandler, m_plugins};
    MemoryWatch m_memory{m_messages, m_liveStreams};
    Scheduler m_scheduler{m_plugins, m_workers, m_memory, m_messages, m_queueWarning, m_heartbeat};
    std::atomic<int> m_runningWorkerCalls{0};
    PluginLoader m_loader{m_plugins, m_workers, m_messages, this, m_runningWorkerCalls};
    PluginLifecycle m_lifecycle{m_plugins, m_messages, m_diagnostics};
    wxFileName m_fileName;
};

// The core the event entry reaches; null once it is gone. Nothing but the
// event entry uses it.
extern std::atomic<dvrcore*> g_pDVRCore;

#endif
