#include "core/dvrcore.h"

#include "scheduler/system_services.h"


dvrcore* g_pDVRCore = nullptr;
const char* documentName = "core.xml";

dvrcore::dvrcore(const wxFileName& file) : m_system(&RealSystem())
{
    g_pDVRCore = this;
    m_fileName = file;
}

dvrcore::~dvrcore()
{
    for (auto& provider : m_providers)
        delete provider.second;
}

bool dvrcore::Start()
{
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
}

void dvrcore::Stop()
{
    CleanupScheduler();
    CleanupEventHandler();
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
