#include "core/plugin_lifecycle.h"

#include "core/status_report.h"
#include "events/core_messages.h"
#include "scheduler/xml_files.h"
#include "workers/boundary_records.h"
#include "workers/plugin_diagnostics.h"
#include "workers/plugin_table.h"

#include <tinyxml.h>
#include <wx/datetime.h>
#include <wx/dynlib.h>

#include <pt_thread.h>

namespace {

// Worker calls may still be on their way out of the plugin when its Unload
// returns; give them a moment before the code goes away.
bool AwaitWorkerCalls(const WorkerCalls& calls)
{
    const unsigned kPollMs = 10;
    const unsigned kLimitMs = 2000;
    for (unsigned waited = 0; calls.Running() > 0; waited += kPollMs) {
        if (waited >= kLimitMs)
            return false;
        pt::psleep(kPollMs);
    }
    return true;
}

}  // namespace

void PluginLifecycle::OpenAll(const std::string& coreFileName, const std::vector<std::string>& notLoaded)
{
    // Only this thread changes the table now; the fields written here are
    // not the ones that read requests look at.
    for (auto& plugin : m_plugins.Records()) {
        if (!plugin.library || !plugin.Open)
            continue;
        auto in = zq::MakeRecord<_PIOpenIn>();
        auto out = zq::MakeRecord<_PIOpenOut>();
        const wxDateTime start = wxDateTime::UNow();
        int code = 0;
        m_diagnostics.Call({plugin.fileName.c_str(), PI_ENTRY_OPEN, false}, plugin.Open, &in, &out, &code);
        plugin.openCode = code;
        plugin.openTime = (wxDateTime::UNow() - start).GetMilliseconds().GetValue();
    }

    TiXmlDocument report;
    zq::core::BuildStatusReport(report, coreFileName, m_plugins.Records(), notLoaded);
    zq::core::SaveFileProtected(report, "plugins.xml");
    m_messages.BroadcastXML(report, EVF_BROADCAST);
}

void PluginLifecycle::CloseAll()
{
    m_plugins.SortForClosing();
    for (auto& plugin : m_plugins.Records()) {
        if (!plugin.library)
            continue;
        // Closed from the moment its own Close is called: plugins that close
        // later still take read requests raised meanwhile.
        m_plugins.MarkClosed(plugin);
        plugin.asyncReader = nullptr;
        plugin.asyncWriter = nullptr;
        if (plugin.Close) {
            auto in = zq::MakeRecord<_PICloseIn>();
            auto out = zq::MakeRecord<_PICloseOut>();
            m_diagnostics.Call({plugin.fileName.c_str(), PI_ENTRY_CLOSE, false}, plugin.Close, &in, &out);
        }
        m_diagnostics.AfterClose(plugin.fileName, plugin.info.id);
    }
}

void PluginLifecycle::UnloadAll()
{
    for (auto& plugin : m_plugins.Records()) {
        if (!plugin.library)
            continue;
        plugin.workerThread = nullptr;
        if (plugin.Unload) {
            auto in = zq::MakeRecord<_PIUnloadIn>();
            auto out = zq::MakeRecord<_PIUnloadOut>();
            m_diagnostics.Call({plugin.fileName.c_str(), PI_ENTRY_UNLOAD, false}, plugin.Unload, &in, &out);
        }
        if (!AwaitWorkerCalls(*plugin.calls)) {
            // Unmapping code that a thread still executes would crash the
            // process; a library left loaded only costs its memory.
            m_diagnostics.WorkerCallsAfterUnload(plugin.fileName, plugin.calls->Running());
            plugin.library->Detach();
        }
        delete plugin.library;  // unloads it unless detached
    }
    m_plugins.Clear();
}
