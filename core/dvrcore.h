// The one core object: plugin table, event queue and the shared state that
// the router, the event handler, the worker threads and the scheduler use.
#ifndef CORE_DVRCORE_H
#define CORE_DVRCORE_H

#include "buffers/reference_counter.h"
#include "core/heartbeat.h"
#include "core/plugin_info.h"
#include "events/event_queue.h"

#include <dvrplugin.h>
#include <pt_sync.h>

#include <wx/filename.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class EventHandlerThread;
class PluginThread;
class SchedulerThread;
class SystemServices;
class TiXmlDocument;

// Pacing record of one thread that serves a read request: it may have one
// payload in flight, `pending`, until that buffer is freed.
struct CStoredProvider {
    explicit CStoredProvider(uint64_t readRequest) : request(readRequest) {}
    pt::semaphore semaphore{1};
    char* pending = nullptr;
    uint64_t request;  // the read request this thread serves
    // Waiting in its own event call; only a waiting provider is woken by a
    // cancellation or a stop, so that no post is left over to let a second
    // payload out while the first is still in flight.
    bool waiting = false;
};

class dvrcore {
public:
    // Initialises members only: no thread, no file, no library, so the
    // object may be built before a fork and destroyed without a start.
    explicit dvrcore(const wxFileName& file);
    ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    bool Start();
    void Stop();

    // Plugin discovery, start-up and teardown.
    bool LoadPlugins();
    bool InitPlugins();
    bool CleanupPlugins();
    bool UnloadPlugins();

    // Events. PluginEvent is the entry of every event; callable from any thread.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    bool InitEventHandler();
    bool CleanupEventHandler();
    void ProcessEvents();
    void BroadcastXML(const TiXmlDocument& document, unsigned long flags);
    void Log(const std::string& text);

    // Worker threads and provider registration.
    bool ProvideWorkerThread(PLUGININFO& plugin);
    bool DeleteWorkerThread(PLUGININFO& plugin);
    bool StartAsyncReader(PLUGININFO& plugin);
    bool StartAsyncWriter(PLUGININFO& plugin);
    bool StopAsyncReader(PLUGININFO& plugin);
    bool StopAsyncWriter(PLUGININFO& plugin);
    void ReadThread(unsigned long readId, unsigned long threadId, bool add);

    // Scheduler, configuration and memory throttling.
    bool InitScheduler();
    bool CleanupScheduler();
    bool Config();
    void Config(bool throttling);
    void Alarm(long time);
    void Throttle(bool low, long now);

    // The clock, memory and heap readings the scheduler takes. Tests hand in
    // their own; the default is the real system. Set before Start().
    void UseSystem(SystemServices& system) { m_system = &system; }
    SystemServices& System() const { return *m_system; }
    // The allocator of queued payload copies (freed with free()); tests hand
    // in one that fails. The default is malloc.
    using PayloadAllocator = void* (*)(size_t);
    void UsePayloadAllocator(PayloadAllocator allocate) { m_allocatePayload = allocate; }

    // Read-only views, for the host's tools and for tests.
    std::vector<std::string> PluginFileNames() const;
    const std::vector<std::string>& NotLoaded() const { return m_notLoaded; }
    size_t ProviderCount() const;
    size_t QueuedEvents() const;
    size_t HeldBuffers() const { return m_refCounter.Size(); }
    bool Throttling() const { return m_throttling.load(); }
    // Worker calls still running plugin code; a core with any left must stay
    // in place, since those threads still use it.
    int RunningWorkerCalls() const { return m_runningWorkerCalls.load(); }
    // For the service's watchdog, from one thread: why the event handler or
    // the scheduler has made no progress for `limit`; empty while they do.
    std::string Stalled(zq::core::Heartbeat::Clock::duration limit)
    {
        return m_heartbeat.Stalled(zq::core::Heartbeat::Clock::now(), limit);
    }

private:
    friend class EventHandlerThread;
    friend class PluginThread;
    friend class SchedulerThread;

    // Blocks the event handler until an event may be waiting.
    void WaitForEvents();
    // The scheduler's first step: the standing reads of the plugins.
    void StartAsyncReaders();
    void LoadPlugin(const std::string& path, std::set<uint64_t>& accepted);
    enum class Classification { Release, Queue, CancelRead, ReadRequest };
    static Classification Classify(const _EventParmsIn& in);

    int AdmitLiveStream(const _EventParmsIn& in);
    void CloseLiveStream(uint64_t source);
    int CheckProvider(uint64_t request, CStoredProvider** provider);
    void Release(const _EventParmsIn& in);
    void Queue(const _EventParmsIn& in, _EventParmsOut& out);
    void CancelRead(uint64_t request);
    void DispatchReadRequest(const _EventParmsIn& in, _EventParmsOut& out);
    void Deliver(const _EventParmsIn& event);
    // Starts entry on a worker thread; null, with an error logged, when no
    // thread could be made.
    // A plugin entry to run on a worker thread, with what the thread needs
    // of the plugin's record.
    struct WorkerCall {
        std::string fileName;
        PIEntry entry;
        std::shared_ptr<std::atomic<int>> runningCalls;
    };
    PluginThread* StartPluginThread(const WorkerCall& call, const _PIParmsIn& in, const _PIParmsOut& out);
    // Wakes the providers waiting for buffer, then returns it to the heap.
    void FreePayload(char* buffer);
    // Posts the semaphores of the waiting providers that `serves` picks.
    // Caller holds m_providerLock.
    template <typename Pick>
    void WakeProviders(Pick serves);
    // Waits until provider may hand payload over; false when it may not any
    // more (request cancelled, delivery stopped).
    bool AwaitHandOver(CStoredProvider& provider, uint64_t request, char* payload);

    // Wakes the event handler. Lives as long as the core, so that a plugin
    // thread posting late never touches a destroyed object; m_events tells
    // whether events are accepted.
    pt::trigger m_eventTrigger{true, false};
    // Events have been coming close together: the handler looks for the
    // next one for a moment before it sleeps. Handler thread only.
    bool m_eventsStreaming = false;
    // m_plugins grows while plugins load and is sorted at shutdown, while
    // plugin threads may raise read requests that walk it: every change
    // takes the lock exclusively, every read from another thread shares it.
    // It is never held while a plugin entry runs.
    mutable std::shared_mutex m_pluginLock;
    std::vector<PLUGININFO> m_plugins;
    std::vector<std::string> m_notLoaded;
    EventHandlerThread* m_eventHandler = nullptr;
    SchedulerThread* m_scheduler = nullptr;
    // Open while the core runs.
    zq::events::EventQueue m_events;
    // Used by the handler several times per event, while producers write
    // m_events for every event: it starts a cache line (64 bytes) of its
    // own, so that the two share none.
    alignas(64) CReferenceCounter m_refCounter;
    zq::core::Heartbeat m_heartbeat;  // marked by the event handler and the scheduler
    std::mutex m_liveStreamLock;
    std::map<uint64_t, uint64_t> m_liveStreams;
    mutable std::mutex m_providerLock;
    std::set<uint64_t> m_cancelledReads;
    std::map<uint64_t, CStoredProvider*> m_providers;
    // Set once the event handler has stopped: waiting providers are woken
    // and refused, since nothing would ever free their payloads.
    bool m_deliveryStopped = false;  // guarded by m_providerLock
    wxFileName m_fileName;
    std::atomic<bool> m_throttling{false};
    std::atomic<int> m_runningWorkerCalls{0};
    int64_t m_throttleStart = 0;
    SystemServices* m_system;
    PayloadAllocator m_allocatePayload = &malloc;
};

// The records of a read request: the standing read when request is 0.
void MakeReadRequest(_PIParmsIn& in, _PIParmsOut& out, int32_t length, void* data, uint64_t request);

template <typename Pick>
void dvrcore::WakeProviders(Pick serves)
{
    for (auto& provider : m_providers) {
        if (serves(*provider.second))
            provider.second->semaphore.post();
    }
}

extern dvrcore* g_pDVRCore;
// The core configuration document, relative to the working directory.
extern const char* documentName;

#endif
