/*
 * Runs the exercising child: a real core is started in the staged directory, loads the plugin, is
 * driven by a synthetic peer and is stopped. The core's log goes through CoreLog to standard
 * error, and fatal signals are reported both there and through the CallWatch pipe. A PluginWatch
 * sits between the core and the plugin's entries and collects what the plugin breaks; the helpers
 * here add the findings on masks and descriptors to it, and a refused load is told to the parent
 * directly. Open descriptors are listed before the core exists and compared after it stops.
 */
#include "exercise_run.h"

#include "exit_status.h"
#include "mask_description.h"
#include "obligations.h"
#include "plugin_watch.h"
#include "process_state.h"
#include "synthetic_peer.h"

#include "core/dvrcore.h"
#include "workers/fatal_signal.h"

#include <wx/init.h>
#include <wx/log.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// A one-character C string: the fatal kind letter, put before each fatal-signal report so the
// parent's report files it as fatal.
const char kFatalPrefix[] = {told::kFatal, '\0'};

// The core's log on standard error, after the tool's name; its warnings and
// errors are also kept, for a start that refused the plugin.
class CoreLog : public wxLog {
public:
    std::vector<std::string> Problems() const
    {
        // Records can come from the core's threads and the plugin's, so both reading and writing
        // hold the lock.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_problems;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        const std::string line = message.utf8_string();
        std::lock_guard<std::mutex> lock(m_lock);
        std::fprintf(stderr, "varidaroza-inspect: core: %s\n", line.c_str());
        // In the framework's levels fatal errors, errors and warnings are the values up to
        // wxLOG_Warning; messages and verbose lines are only printed.
        if (level <= wxLOG_Warning)
            m_problems.push_back(line);
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_problems;
};

void ReportMasks(PluginWatch& watch)
{
    std::string warnings;
    // Every mask index is described, and all never-matching bits across them become one broken
    // obligation, joined by "; ".
    for (int k = 0; k < PI_EVENT_MASKS; ++k) {
        for (const auto& warning : DescribeMask(k, watch.Self()).neverMatch)
            warnings += (warnings.empty() ? "" : "; ") + warning;
    }
    if (!warnings.empty())
        watch.Broken(obligation::kMaskNeverMatches, "", warnings);
}

void ReportRefusal(const dvrcore& core, const PluginWatch& watch, const CoreLog& log, CallWatch& callWatch)
{
    // The core's own warnings explain a refusal best; only without them is the not-loaded list,
    // then the missing Load, given as the reason.
    std::vector<std::string> why = log.Problems();
    if (why.empty() && !core.NotLoaded().empty())
        why.push_back("not loadable (the service reports it as \"not loaded\" in plugins.xml)");
    if (why.empty() && !watch.Loaded())
        why.push_back("no \"Load\" export (the service skips the library without a message)");
    for (const auto& line : why)
        callWatch.Tell(told::kRefused, line);
}

void ReportDescriptors(const std::map<int, std::string>& before, PluginWatch& watch)
{
    if (watch.LibraryKept()) {
        watch.Note("open descriptors not checked: the library stayed loaded, so its destructors have not run");
        return;
    }
    std::string left;
    size_t count = 0;
    for (const auto& [fd, target] : OpenDescriptors()) {
        const auto known = before.find(fd);
        // A descriptor counts as left only when it is new or now refers to something else; e.g.
        // before {3: "/dev/null"}, after {3: "/dev/null", 7: "/tmp/x"} gives "left 1 file
        // descriptor open after its library was released: 7 (/tmp/x)".
        if (known != before.end() && known->second == target)
            continue;
        left += (left.empty() ? "" : ", ") + std::to_string(fd) + " (" + target + ")";
        ++count;
    }
    if (count > 0)
        watch.Broken(obligation::kDescriptorsLeftOpen, "",
                     "left " + std::to_string(count) + (count == 1 ? " file descriptor" : " file descriptors") +
                         " open after its library was released: " + left);
}

}  // namespace

int ExercisePlugin(const std::string& stage, const std::string& fileName, CallWatch& watch)
{
    // Standard output carries the report alone: what the plugin prints goes
    // where the tool's own remarks go.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    wxInitializer framework;
    // The framework must be up before any log target or core is made, and the stage becomes the
    // working directory as the header promises.
    if (!framework.IsOk() || chdir(stage.c_str()) != 0)
        return kFailed;
    auto* log = new CoreLog;
    // SetActiveTarget hands back the previous target, which is deleted so CoreLog alone takes the
    // core's lines.
    delete wxLog::SetActiveTarget(log);
    wxLog::SetVerbose(true);
    // A crash is one of the answers expected here; it needs no core dump.
    const rlimit noCoreFile = {0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
    zq::ReportFatalSignals("varidaroza-inspect");
    zq::AlsoReportFatalSignalsTo(watch.Fd(), kFatalPrefix);

    // Listed before the core and plugin exist, so later descriptors can be told apart from the
    // tool's own.
    const std::map<int, std::string> descriptorsBefore = OpenDescriptors();
    // Neither is ever deleted: the process ends right after, and a worker
    // call or a thread of the plugin's may still use both until then.
    auto* core = new dvrcore(wxFileName(wxString((stage + "/varidaroza").c_str(), *wxConvFileName)));
    auto* pluginWatch = new PluginWatch(watch, *core, stage + "/plugins/" + fileName, ThreadCount());
    zq::WatchEntryCalls(pluginWatch);
    core->UseEventEntry(&WatchedEventEntry);
    core->ListenToDiagnostics(*pluginWatch);

    // A core that does not start means the exercise itself could not run.
    if (!core->Start())
        return kFailed;
    // No plugin file name after a successful start means the core did not take the library.
    if (core->PluginFileNames().empty()) {
        ReportRefusal(*core, *pluginWatch, *log, watch);
        core->Stop();
        return kRefused;
    }
    ReportMasks(*pluginWatch);
    SyntheticPeer(*pluginWatch, pluginWatch->Self()).Exercise();
    // Stopping the core comes before the descriptor check so that Unload has run and the library
    // may have been released.
    core->Stop();
    ReportDescriptors(descriptorsBefore, *pluginWatch);
    return pluginWatch->AnyBroken() ? kBroken : kAccepted;
}
