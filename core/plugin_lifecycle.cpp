#include "core/dvrcore.h"

#include "core/status_report.h"
#include "core/xml_files.h"

#include <tinyxml.h>
#include <wx/datetime.h>
#include <wx/dynlib.h>

#include <algorithm>

bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b)
{
    const int category5 = 5;
    return a.info.eventMasks[category5] > b.info.eventMasks[category5];
}

bool dvrcore::InitPlugins()
{
    // Only this thread changes the table now; the fields written here are
    // not the ones that read requests look at.
    for (auto& plugin : m_plugins) {
        if (!plugin.library || !plugin.Open)
            continue;
        _PIOpenIn in{};
        in.size = sizeof(in);
        in.version = 1;
        _PIOpenOut out{};
        out.size = sizeof(out);
        out.version = 1;
        const wxDateTime start = wxDateTime::UNow();
        plugin.openCode = plugin.Open(&in, &out);
        plugin.openTime = (wxDateTime::UNow() - start).GetMilliseconds().GetValue();
    }

    TiXmlDocument report;
    zq::core::BuildStatusReport(report, std::string(m_fileName.GetFullName().mb_str(*wxConvFileName)), m_plugins,
                                m_notLoaded);
    zq::core::SaveFileProtected(report, "plugins.xml");
    BroadcastXML(report, EVF_BROADCAST);
    return true;
}

bool dvrcore::CleanupPlugins()
{
    {
        std::unique_lock<std::shared_mutex> lock(m_pluginLock);
        std::stable_sort(m_plugins.begin(), m_plugins.end(), compare_watchdogServices);
        for (auto& plugin : m_plugins)
            plugin.closed = true;
    }
    for (auto& plugin : m_plugins) {
        if (!plugin.library)
            continue;
        StopAsyncReader(plugin);
        StopAsyncWriter(plugin);
        if (!plugin.Close)
            continue;
        _PICloseIn in{};
        in.size = sizeof(in);
        in.version = 1;
        _PICloseOut out{};
        out.size = sizeof(out);
        out.version = 1;
        plugin.Close(&in, &out);
    }
    return true;
}

bool dvrcore::UnloadPlugins()
{
    for (auto& plugin : m_plugins) {
        if (!plugin.library)
            continue;
        DeleteWorkerThread(plugin);
        if (plugin.Unload) {
            _PIUnloadIn in{};
            in.size = sizeof(in);
            in.version = 1;
            _PIUnloadOut out{};
            out.size = sizeof(out);
            out.version = 1;
            plugin.Unload(&in, &out);
        }
        delete plugin.library;  // unloads it
    }
    std::unique_lock<std::shared_mutex> lock(m_pluginLock);
    m_plugins.clear();
    return true;
}
