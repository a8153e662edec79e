#include "core/dvrcore.h"

#include "events/flat_plugin_event.h"
#include "scheduler/system_services.h"

#include <wx/log.h>


std::atomic<dvrcore*> g_pDVRCore{nullptr};
const char* documentName = "core.xml";

dvrcore::dvrcore(const wxFileName& file) : m_system(&RealSystem())
{
    g_pDVRCore = this;
    m_fileName = file;
}

dvrcore::~dvrcore()
{
    LeaveEventEntry(this);
    for (auto& provider : m_providers)
        delete provider.second;
}

bool dvrcore::Start()
{
    // A thread that cannot be made (a low process limit, say) or memory that
    // runs out: what has started is stopped again, and the host hears of it.
    try {
        m_events.Open();
        {
            std::unique_lock<std::shared_mutex> lock(m_pluginLock);
            m_plugins.clear();
        }
        LoadPlugins();
        InitPlugins();
        InitEventHandler();
        InitScheduler();
        return true;
    } catch (const std::exception& error) {
        wxLogError("the core could not start: %s", error.what());
    }
    Stop();
    return false;
}

void dvrcore::Stop()
{
    CleanupScheduler();
    CleanupEventHandler();
    StopPacing();
    CleanupPlugins();
    UnloadPlugins();
    // Nothing is delivered any more: refuse late events, then free what waits.
    m_events.Close();
    _EventParmsIn undelivered;
    for (auto popped = m_events.Pop(undelivered); popped != zq::events::EventQueue::Popped::Nothing;
         popped = m_events.Pop(undelivered)) {
        if (popped == zq::events::EventQueue::Popped::Event)
            FreePayload(static_cast<char*>(undelivered.data));
    }
    // Buffers that plugins kept and never released: with the plugins gone
    // nobody can release them any more. A library left loaded may still run
    // code that uses one, so those stay.
    if (m_runningWorkerCalls.load() == 0) {
        for (char* buffer : m_refCounter.TakeAll())
            FreePayload(buffer);
    }
    m_eventTrigger.reset();
}

void dvrcore::StopPacing()
{
    // Nothing is delivered any more, so no payload in flight is freed by a
    // delivery: providers waiting for one are woken and refused.
    std::lock_guard<std::mutex> lock(m_providerLock);
    m_deliveryStopped = true;
    WakeWaitingProviders([](const CStoredProvider&) { return true; });
}

std::vector<std::string> dvrcore::PluginFileNames() const
{
    std::shared_lock<std::shared_mutex> lock(m_pluginLock);
    std::vector<std::string> names;
    for (const auto& plugin : m_plugins)
        names.push_back(plugin.fileName);
    return names;
}

size_t dvrcore::ProviderCount() const
{
    std::lock_guard<std::mutex> lock(m_providerLock);
    return m_providers.size();
}

size_t dvrcore::QueuedEvents() const
{
    return m_events.Size();
}
