#include "core/dvrcore.h"

#include "core/flat_plugin_event.h"

#include <wx/log.h>

std::atomic<dvrcore*> g_pDVRCore{nullptr};

dvrcore::dvrcore(const wxFileName& file)
{
    m_pacing.OnLongWait([this](char* inFlight, uint64_t request, int waitedMs) {
        m_diagnostics.ProviderWaiting(inFlight, request, waitedMs);
    });
    g_pDVRCore = this;
    m_fileName = file;
}

dvrcore::~dvrcore() { LeaveEventEntry(this); }

bool dvrcore::Start()
{
    // A thread that cannot be made (a low process limit, say) or memory that
    // runs out: what has started is stopped again, and the host hears of it.
    try {
        m_eventHandler.Open();
        m_plugins.Clear();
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
    // Nothing frees payloads in flight by delivering them any more.
    m_pacing.Stop();
    CleanupPlugins();
    UnloadPlugins();
    m_eventHandler.Close();
    // Buffers that plugins kept and never released: with the plugins gone
    // nobody can release them any more. A library left loaded may still run
    // code that uses one, so those stay.
    if (m_runningWorkerCalls.load() == 0) {
        for (char* buffer : m_refCounter.TakeAll())
            m_pacing.FreePayload(buffer);
    }
}

bool dvrcore::LoadPlugins()
{
    return m_loader.Load(std::string(m_fileName.GetPath(wxPATH_GET_VOLUME).mb_str(*wxConvFileName)));
}

bool dvrcore::InitPlugins()
{
    m_lifecycle.OpenAll(std::string(m_fileName.GetFullName().mb_str(*wxConvFileName)), m_loader.NotLoaded());
    return true;
}

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    m_router.PluginEvent(*in, *out);
    return 0;
}

bool dvrcore::InitEventHandler()
{
    m_eventHandler.Start();
    return true;
}

bool dvrcore::CleanupEventHandler()
{
    m_eventHandler.Stop();
    return true;
}

bool dvrcore::ProvideWorkerThread(PLUGININFO& plugin)
{
    m_workers.ProvideWorkerThread(plugin);
    return true;
}

bool dvrcore::StartAsyncReader(PLUGININFO& plugin)
{
    m_workers.StartAsyncReader(plugin);
    return true;
}

bool dvrcore::StartAsyncWriter(PLUGININFO& plugin)
{
    m_workers.StartAsyncWriter(plugin);
    return true;
}

// The slots only name threads that delete themselves: clearing one stops
// nothing.
bool dvrcore::DeleteWorkerThread(PLUGININFO& plugin)
{
    plugin.workerThread = nullptr;
    return true;
}

bool dvrcore::StopAsyncReader(PLUGININFO& plugin)
{
    plugin.asyncReader = nullptr;
    return true;
}

bool dvrcore::StopAsyncWriter(PLUGININFO& plugin)
{
    plugin.asyncWriter = nullptr;
    return true;
}

void dvrcore::ReadThread(unsigned long readId, unsigned long threadId, bool add)
{
    if (add)
        m_pacing.Register(readId, threadId);
    else
        m_pacing.Unregister(readId, threadId);
}

bool dvrcore::InitScheduler()
{
    m_scheduler.Start();
    return true;
}

bool dvrcore::CleanupScheduler()
{
    m_scheduler.Stop();
    return true;
}
