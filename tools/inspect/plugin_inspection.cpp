/*
 * Inspects one plugin library the way the service would load it, printing each finding as a line
 * on standard output. The library is first tried in a separate process, then opened here and its
 * eight entries looked up by name. Its Load then runs with &g_core as the core object and
 * CountEvent as the event entry, and DecideAcceptance gives the verdict. Only an accepted plugin
 * goes on to Unload and dlclose. Each step that runs plugin code sits inside a WatchedCall scope,
 * so `watch` times it.
 */
#include "plugin_inspection.h"

#include "entry_hints.h"
#include "event_counter.h"
#include "exit_status.h"
#include "exported_symbols.h"
#include "mask_description.h"

#include "workers/boundary_records.h"
#include "core/library_trial.h"
#include "core/plugin_acceptance.h"

#include <dvrplugin.h>

#include <cstdio>
#include <dlfcn.h>
#include <optional>
#include <vector>

namespace {

// In the order of their positions, which are their function codes.
enum Entry { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl, kEntryCount };
// Indexed by Entry, so entries[kRead] holds what dlsym found for PI_ENTRY_READ.
const char* const kEntryNames[kEntryCount] = {
    PI_ENTRY_LOAD, PI_ENTRY_UNLOAD, PI_ENTRY_OPEN, PI_ENTRY_CLOSE,
    PI_ENTRY_READ, PI_ENTRY_WRITE, PI_ENTRY_SEEK, PI_ENTRY_IOCTL};

// The event flag each of the nine masks pairs with.
const uint64_t kMaskFlags[PI_EVENT_MASKS] = {
    EVF_CATEGORY_0, EVF_CATEGORY_1, EVF_CATEGORY_2, EVF_CATEGORY_3, EVF_CATEGORY_4,
    EVF_CATEGORY_5, EVF_CATEGORY_6, EVF_CATEGORY_7, EVF_CATEGORY_8};

// Stands in for the core object, which plugins may only pass around.
char g_core;

using Entries = PIEntry[kEntryCount];

// With no slash, rfind gives npos and npos + 1 wraps to 0, so "a.so" comes back whole; "/x/a.so"
// gives "a.so".
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int Refuse(const std::string& why)
{
    std::printf("refused: %s\n", why.c_str());
    return kRefused;
}

// Fills every slot of `entries`, null where dlsym finds no symbol, and passes the missing names
// with the file's exported functions to EntryHints for suggestions.
void LookUpEntries(void* library, const std::string& file, Entries& entries)
{
    std::string exported, missing;
    std::vector<std::string> missingNames;
    for (int k = 0; k < kEntryCount; ++k) {
        entries[k] = reinterpret_cast<PIEntry>(dlsym(library, kEntryNames[k]));
        (entries[k] ? exported : missing) += std::string(" ") + kEntryNames[k];
        if (!entries[k])
            missingNames.push_back(kEntryNames[k]);
    }
    std::printf("exports:%s\n", exported.empty() ? " none" : exported.c_str());
    std::printf("does not export:%s\n", missing.empty() ? " none" : missing.c_str());
    for (const auto& hint : EntryHints(ExportedFunctions(file), missingNames))
        std::printf("hint: %s\n", hint.c_str());
}

void PrintDescription(const _PILoadOut& self)
{
    std::printf("identifier: 0x%08lX\n", static_cast<unsigned long>(self.id));
    std::vector<std::string> warnings;
    for (int k = 0; k < PI_EVENT_MASKS; ++k) {
        std::printf("mask %d (flag 0x%llX): 0x%016llX\n", k, static_cast<unsigned long long>(kMaskFlags[k]),
                    static_cast<unsigned long long>(self.eventMasks[k]));
        // Warnings of all nine masks are gathered and printed only after the flag lines, so each
        // mask's own lines stay together.
        const MaskDescription mask = DescribeMask(k, self);
        for (const auto& line : mask.lines)
            std::printf("  %s\n", line.c_str());
        warnings.insert(warnings.end(), mask.warnings.begin(), mask.warnings.end());
    }
    std::printf("wantsWorker: %d\n", self.wantsWorker);
    std::printf("acceptsRead: %d\n", self.acceptsRead);
    std::printf("acceptsWrite: %d\n", self.acceptsWrite);
    if (self.acceptsWrite)
        std::printf("note: events of identifier 0 reach Write whatever the masks (0 fits every mask)\n");
    for (const auto& warning : warnings)
        std::printf("warning: %s\n", warning.c_str());
}

void CallUnload(PIEntry unload, CallWatch& watch)
{
    // A null `unload` is reported and skipped; otherwise the inner scope ends the timed call
    // before "Unload returned" is printed.
    if (!unload) {
        std::printf("Unload: not exported, not called\n");
        return;
    }
    auto in = zq::MakeRecord<_PIUnloadIn>();
    auto out = zq::MakeRecord<_PIUnloadOut>();
    std::printf("calling Unload\n");
    {
        WatchedCall call(watch, PI_ENTRY_UNLOAD);
        unload(&in, &out);
    }
    std::printf("Unload returned\n");
}

// dlclose runs the library's destructors: plugin code as well.
void Release(void* library, CallWatch& watch)
{
    WatchedCall call(watch, "unloading the library (its destructors)");
    dlclose(library);
}

}  // namespace

int InspectPlugin(const std::string& path, CallWatch& watch)
{
    // The service hands the loader full paths: a bare name here means a file
    // in the current directory, never a search of the library path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    const std::string name = FileName(path);
    std::printf("library: %s\n", file.c_str());

    const char* const notLoaded = " (the service reports it as \"not loaded\" in plugins.xml)";
    zq::core::TrialResult trial;
    {
        WatchedCall call(watch, "trying the library in a process of its own, as the service does");
        // A library whose loading crashes or hangs is refused here, before it is ever opened in
        // this process; the list holds one file, hence front().
        trial = zq::core::TryLibraries({file}, zq::core::kTrialLimit).front();
    }
    if (trial == zq::core::TrialResult::Crashed || trial == zq::core::TrialResult::TimedOut)
        return Refuse(std::string("not loadable: loading it ") +
                      (trial == zq::core::TrialResult::Crashed ? "ends the process" : "does not come back") + notLoaded);
    void* library;
    {
        WatchedCall call(watch, "loading the library (its constructors)");
        // RTLD_NOW binds every symbol at once, so unresolved symbols fail here, with dlerror set,
        // rather than at a later call.
        library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!library)
        return Refuse(std::string("not loadable: ") + dlerror() + notLoaded);
    Entries entries;
    LookUpEntries(library, file, entries);
    if (!entries[kLoad]) {
        // Only the library's constructors have run, so it is closed before refusing.
        Release(library, watch);
        return Refuse("no \"Load\" export (the service skips the library without a message)");
    }

    std::printf("calling Load\n");
    zq::core::LoadCall load;
    {
        WatchedCall call(watch, PI_ENTRY_LOAD);
        // CountEvent goes to the plugin as its event entry; CountedEvents below reports the events
        // counted so far.
        load = zq::core::CallLoad(name, entries[kLoad], &g_core, &CountEvent);
    }
    std::printf("Load returned %d\n", load.result);
    std::printf("error: %d\n", static_cast<int>(load.self.error));
    std::printf("load time: %lld ms\n", static_cast<long long>(load.loadTime));
    std::printf("events raised during Load: %llu\n", static_cast<unsigned long long>(CountedEvents()));

    // Alone here, the plugin can hold no identifier of another plugin.
    const zq::core::Acceptance acceptance =
        zq::core::DecideAcceptance(name, load, [](uint64_t) { return std::optional<std::string>(); });
    // On a failed Load the library is closed at once and Unload is never called.
    if (acceptance.verdict == zq::core::Verdict::kLoadFailed) {
        Release(library, watch);
        return Refuse(acceptance.lines.front());
    }
    // Printed for every verdict but a failed Load, so a refused plugin still shows its masks and
    // warnings.
    PrintDescription(load.self);
    // The service keeps such a library mapped without calling its Unload,
    // since the plugin may already run threads; so does the tool.
    if (acceptance.verdict != zq::core::Verdict::kAccepted)
        return Refuse(acceptance.lines.front());
    // Only IOCTL, Read and Write are checked; an empty result means the plugin announces none that
    // it lacks.
    const std::string missing =
        zq::core::MissingAnnouncedEntries(load.self, entries[kIoctl], entries[kRead], entries[kWrite]);
    if (!missing.empty())
        std::printf("warning: announces entries it does not export: %s; the service skips those calls\n",
                    missing.c_str());

    // Unload runs before dlclose, so the plugin's destructors come after its Unload has returned.
    CallUnload(entries[kUnload], watch);
    std::printf("events raised until Unload returned: %llu\n", static_cast<unsigned long long>(CountedEvents()));
    Release(library, watch);
    std::printf("accepted: the service would load this plugin\n");
    return kAccepted;
}
