#include "core/dvrcore.h"

#include "workers/boundary_records.h"
#include "core/library_image.h"
#include "core/plugin_files.h"

#include <boost/filesystem/operations.hpp>
#include "core/flat_plugin_event.h"

#include <wx/datetime.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <algorithm>
#include <memory>

namespace fs = boost::filesystem;

namespace {

wxString FileNameText(const std::string& bytes) { return wxString(bytes.c_str(), *wxConvFileName); }

int64_t MillisecondsSince(const wxDateTime& start) { return (wxDateTime::UNow() - start).GetMilliseconds().GetValue(); }

PIEntry Entry(const wxDynamicLibrary& library, const char* name)
{
    // GetSymbol logs every missing export as an error; most are optional.
    if (!library.HasSymbol(name))
        return nullptr;
    return reinterpret_cast<PIEntry>(library.GetSymbol(name));
}

// Entries a plugin says it serves but does not export. Calls through a
// missing entry are skipped; the author hears of it once, here.
std::string MissingAnnouncedEntries(const PLUGININFO& plugin)
{
    std::string missing;
    auto note = [&missing](bool absent, const char* name) {
        if (absent)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    note(plugin.info.wantsWorker && !plugin.IOCTL, PI_ENTRY_IOCTL);
    note(plugin.info.acceptsRead && !plugin.Read, PI_ENTRY_READ);
    note(plugin.info.acceptsWrite && !plugin.Write, PI_ENTRY_WRITE);
    return missing;
}

// A plugin that passed its Load may already run threads in its code, so a
// library refused after that point stays mapped.
void Abandon(std::unique_ptr<wxDynamicLibrary> library) { library->Detach(); }

}  // namespace

bool dvrcore::LoadPlugins()
{
    const fs::path base(std::string(m_fileName.GetPath(wxPATH_GET_VOLUME).mb_str(*wxConvFileName)));
    std::vector<fs::path> plain;
    std::vector<fs::path> loadList;
    zq::GetFiles(base / "plugins", ".so", plain, loadList);
    zq::GetFiles(base / "protected-plugins", ".so", plain, loadList);
    // Started through a link, the service looks beside the link; that may be
    // meant, but it must not go unsaid.
    boost::system::error_code ignored;
    if (!fs::is_directory(base / "plugins", ignored) && !fs::is_directory(base / "protected-plugins", ignored))
        wxLogWarning("no plugin directory in %s: neither plugins nor protected-plugins is there, so no plugin is loaded",
                     FileNameText(base.string()));
    std::sort(plain.begin(), plain.end());
    loadList.insert(loadList.end(), plain.begin(), plain.end());

    std::set<uint64_t> accepted;
    for (const auto& path : loadList)
        LoadPlugin(path.string(), accepted);

    return !m_plugins.FileNames().empty();
}

void dvrcore::LoadPlugin(const std::string& path, std::set<uint64_t>& accepted)
{
    PLUGININFO plugin;
    plugin.calls = std::make_shared<WorkerCalls>(m_runningWorkerCalls);
    plugin.fileName = fs::path(path).filename().string();
    const wxString name = FileNameText(plugin.fileName);

    auto library = std::make_unique<wxDynamicLibrary>();
    if (!zq::core::LibraryImageComplete(path) || !library->Load(wxString(path.c_str(), *wxConvFileName), wxDL_VERBATIM)) {
        m_messages.Log("Failed to load plugin: " + plugin.fileName + " (missing dependency)");
        m_notLoaded.push_back(plugin.fileName);
        return;
    }
    plugin.Load = Entry(*library, PI_ENTRY_LOAD);
    if (!plugin.Load)
        return;
    plugin.Unload = Entry(*library, PI_ENTRY_UNLOAD);
    plugin.Open = Entry(*library, PI_ENTRY_OPEN);
    plugin.Close = Entry(*library, PI_ENTRY_CLOSE);
    plugin.Read = Entry(*library, PI_ENTRY_READ);
    plugin.Write = Entry(*library, PI_ENTRY_WRITE);
    plugin.Seek = Entry(*library, PI_ENTRY_SEEK);
    plugin.IOCTL = Entry(*library, PI_ENTRY_IOCTL);

    auto in = zq::MakeRecord<_PILoadIn>(3);
    in.core = this;
    in.eventEntry = &FlatPluginEvent;
    auto out = zq::MakeRecord<_PILoadOut>();
    const wxDateTime start = wxDateTime::UNow();
    const int result = plugin.Load(&in, &out);
    plugin.loadTime = MillisecondsSince(start);

    if (result != 0 || out.error != 0) {
        wxLogError("plugin %s load returned %d error %d", name, result, static_cast<int>(out.error));
        return;
    }
    // The core's own identifier would make the plugin's releases drop the
    // core's hold on a buffer, so it is taken like a duplicate.
    if (out.id == CORE_ID || !accepted.insert(out.id).second) {
        wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(out.id));
        Abandon(std::move(library));
        return;
    }
    plugin.info = out;
    const std::string missing = MissingAnnouncedEntries(plugin);
    if (!missing.empty())
        wxLogWarning("plugin %s announces entries it does not export: %s", name, missing);
    plugin.library = library.release();
    if (plugin.info.wantsWorker)
        m_workers.ProvideWorkerThread(plugin);
    m_plugins.Add(std::move(plugin));
}
