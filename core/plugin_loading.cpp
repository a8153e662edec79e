#include "core/dvrcore.h"

#include "core/boundary_records.h"
#include "core/plugin_files.h"
#include "core/unsafe_libraries.h"
#include "events/flat_plugin_event.h"

#include <wx/datetime.h>
#include <wx/dynlib.h>
#include <wx/log.h>

#include <algorithm>
#include <memory>

namespace fs = boost::filesystem;

namespace {

const uint64_t kFirstPluginId = 0x60000;
// Beside the status report; the verdicts of the libraries tried before.
const char* const kTrialCacheName = "plugins.cache";
// Far more than any library needs to load, even from slow storage on a busy
// machine: a library stalled this long is taken as one that would hang the
// start.
const std::chrono::milliseconds kTrialLimit = std::chrono::seconds(5);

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
    std::sort(plain.begin(), plain.end());
    loadList.insert(loadList.end(), plain.begin(), plain.end());

    std::vector<std::string> paths;
    for (const auto& path : loadList)
        paths.push_back(path.string());
    const std::set<std::string> unsafe = zq::core::LibrariesUnsafeToLoad(paths, kTrialCacheName, kTrialLimit);

    std::set<uint64_t> accepted;
    for (const auto& path : paths)
        LoadPlugin(path, accepted, unsafe.count(path) == 0);

    std::shared_lock<std::shared_mutex> lock(m_pluginLock);
    return !m_plugins.empty();
}

void dvrcore::LoadPlugin(const std::string& path, std::set<uint64_t>& accepted, bool safeToLoad)
{
    PLUGININFO plugin;
    plugin.calls = std::make_shared<WorkerCalls>(m_runningWorkerCalls);
    plugin.fileName = fs::path(path).filename().string();
    const wxString name = FileNameText(plugin.fileName);

    auto library = std::make_unique<wxDynamicLibrary>();
    if (!safeToLoad || !library->Load(wxString(path.c_str(), *wxConvFileName), wxDL_VERBATIM)) {
        Log("Failed to load plugin: " + plugin.fileName + " (missing dependency)");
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

    auto in = zq::core::MakeRecord<_PILoadIn>(3);
    in.core = this;
    in.eventEntry = &FlatPluginEvent;
    auto out = zq::core::MakeRecord<_PILoadOut>();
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
        ProvideWorkerThread(plugin);

    std::unique_lock<std::shared_mutex> lock(m_pluginLock);
    if (plugin.info.id == kFirstPluginId)
        m_plugins.insert(m_plugins.begin(), plugin);
    else
        m_plugins.push_back(plugin);
}
