/*
 * Finds the plugin libraries under a directory, has a trial name the unsafe ones, and loads the
 * rest one by one. Load builds the order and the unsafe set, then calls LoadOne for each path with
 * the set of identifiers accepted so far. LoadOne maps the library, resolves its entries, calls
 * Load through CallLoad, lets DecideAcceptance judge the result and logs its lines. Only an
 * accepted plugin's library is handed to the plugin table; libraries that could not be mapped are
 * listed in NotLoaded.
 */
#include "core/plugin_loader.h"

#include "core/library_trial.h"
#include "core/plugin_acceptance.h"
#include "core/plugin_files.h"
#include "core/unsafe_libraries.h"
#include "events/core_messages.h"
#include "workers/plugin_table.h"
#include "workers/worker_starter.h"

#include <boost/filesystem/operations.hpp>

#include <wx/dynlib.h>
#include <wx/log.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace fs = boost::filesystem;

namespace {

// Beside the status report; the verdicts of the libraries tried before.
const char* const kTrialCacheName = "plugins.cache";

wxString FileNameText(const std::string& bytes) { return wxString(bytes.c_str(), *wxConvFileName); }

PIEntry Entry(const wxDynamicLibrary& library, const char* name)
{
    // GetSymbol logs every missing export as an error; most are optional.
    if (!library.HasSymbol(name))
        return nullptr;
    return reinterpret_cast<PIEntry>(library.GetSymbol(name));
}

// A plugin that passed its Load may already run threads in its code, so a
// library refused after that point stays mapped.
void Abandon(std::unique_ptr<wxDynamicLibrary> library) { library->Detach(); }

}  // namespace

bool PluginLoader::Load(const std::string& directory)
{
    const fs::path base(directory);
    std::vector<fs::path> plain;
    std::vector<fs::path> loadList;
    // Both directories feed the same two lists, so the marked files of plugins come before those
    // of protected-plugins, each in listing order.
    zq::GetFiles(base / "plugins", ".so", plain, loadList);
    zq::GetFiles(base / "protected-plugins", ".so", plain, loadList);
    // Started through a link, the service looks beside the link; that may be
    // meant, but it must not go unsaid.
    boost::system::error_code ignored;
    if (!fs::is_directory(base / "plugins", ignored) && !fs::is_directory(base / "protected-plugins", ignored))
        wxLogWarning("no plugin directory in %s: neither plugins nor protected-plugins is there, so no plugin is loaded",
                     FileNameText(base.string()));
    // Only the plain files are sorted, by whole path, and they go after all marked ones:
    // "plugins/b.so" sorts before "protected-plugins/a.so" because "l" precedes "r".
    std::sort(plain.begin(), plain.end());
    loadList.insert(loadList.end(), plain.begin(), plain.end());

    std::vector<std::string> paths;
    for (const auto& path : loadList)
        paths.push_back(path.string());
    // Paths named here are never mapped in this process; LoadOne reports them as failed loads.
    const std::set<std::string> unsafe = zq::core::LibrariesUnsafeToLoad(paths, kTrialCacheName, zq::core::kTrialLimit);

    std::set<uint64_t> accepted;
    for (const auto& path : paths)
        LoadOne(path, accepted, unsafe.count(path) == 0);

    return !m_plugins.FileNames().empty();
}

void PluginLoader::LoadOne(const std::string& path, std::set<uint64_t>& accepted, bool safeToLoad)
{
    PLUGININFO plugin;
    plugin.calls = std::make_shared<WorkerCalls>(m_workerCalls);
    plugin.fileName = fs::path(path).filename().string();
    const wxString name = FileNameText(plugin.fileName);

    auto library = std::make_unique<wxDynamicLibrary>();
    // A library judged unsafe and one the loader could not map get the same log line, and both go
    // into NotLoaded.
    if (!safeToLoad || !library->Load(wxString(path.c_str(), *wxConvFileName), wxDL_VERBATIM)) {
        m_messages.Log("Failed to load plugin: " + plugin.fileName + " (missing dependency)");
        m_notLoaded.push_back(plugin.fileName);
        return;
    }
    plugin.Load = Entry(*library, PI_ENTRY_LOAD);
    // A library without a Load entry is unloaded when `library` goes out of scope, and it is not
    // listed in NotLoaded.
    if (!plugin.Load)
        return;
    plugin.Unload = Entry(*library, PI_ENTRY_UNLOAD);
    plugin.Open = Entry(*library, PI_ENTRY_OPEN);
    plugin.Close = Entry(*library, PI_ENTRY_CLOSE);
    plugin.Read = Entry(*library, PI_ENTRY_READ);
    plugin.Write = Entry(*library, PI_ENTRY_WRITE);
    plugin.Seek = Entry(*library, PI_ENTRY_SEEK);
    plugin.IOCTL = Entry(*library, PI_ENTRY_IOCTL);

    const zq::core::LoadCall load = zq::core::CallLoad(plugin.fileName, plugin.Load, m_core, m_eventEntry);
    plugin.loadTime = load.loadTime;
    const zq::core::Acceptance acceptance =
        zq::core::DecideAcceptance(plugin.fileName, load, [&](uint64_t id) -> std::optional<std::string> {
            // Only identifiers accepted in this run count, so the table is asked for a holder only
            // when the set already holds the id.
            if (!accepted.count(id))
                return std::nullopt;
            return m_plugins.FileNameOf(id);
        });
    for (const auto& line : acceptance.lines) {
        if (acceptance.linesAreErrors)
            wxLogError("%s", FileNameText(line));
        else
            wxLogWarning("%s", FileNameText(line));
    }
    if (acceptance.verdict != zq::core::Verdict::kAccepted) {
        if (acceptance.libraryStaysMapped)
            Abandon(std::move(library));
        return;
    }
    // The identifier is recorded only after acceptance, so a refused plugin's identifier stays
    // free for later libraries.
    accepted.insert(load.self.id);
    plugin.info = load.self;
    const std::string missing = zq::core::MissingAnnouncedEntries(plugin.info, plugin.IOCTL, plugin.Read, plugin.Write);
    if (!missing.empty())
        wxLogWarning("plugin %s announces entries it does not export: %s", name, missing);
    // From here the plugin record owns the library, and the worker thread is provided before the
    // record enters the table.
    plugin.library = library.release();
    if (plugin.info.wantsWorker)
        m_workers.ProvideWorkerThread(plugin);
    m_plugins.Add(std::move(plugin));
}
