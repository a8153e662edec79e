#include "plugin_inspection.h"

#include "event_counter.h"
#include "exit_status.h"

#include <dvrplugin.h>

#include <chrono>
#include <cstdio>
#include <dlfcn.h>

namespace {

// In the order of their positions, which are their function codes.
enum Entry { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl, kEntryCount };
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

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int Refuse(const std::string& why)
{
    std::printf("refused: %s\n", why.c_str());
    return kRefused;
}

void LookUpEntries(void* library, Entries& entries)
{
    std::string exported, missing;
    for (int k = 0; k < kEntryCount; ++k) {
        entries[k] = reinterpret_cast<PIEntry>(dlsym(library, kEntryNames[k]));
        (entries[k] ? exported : missing) += std::string(" ") + kEntryNames[k];
    }
    std::printf("exports:%s\n", exported.empty() ? " none" : exported.c_str());
    std::printf("does not export:%s\n", missing.empty() ? " none" : missing.c_str());
}

void PrintDescription(const _PILoadOut& self)
{
    std::printf("identifier: 0x%08lX\n", static_cast<unsigned long>(self.id));
    for (int k = 0; k < PI_EVENT_MASKS; ++k)
        std::printf("mask %d (flag 0x%llX): 0x%016llX\n", k,
                    static_cast<unsigned long long>(kMaskFlags[k]),
                    static_cast<unsigned long long>(self.eventMasks[k]));
    std::printf("wantsWorker: %d\n", self.wantsWorker);
    std::printf("acceptsRead: %d\n", self.acceptsRead);
    std::printf("acceptsWrite: %d\n", self.acceptsWrite);
}

// Entries the plugin announces in its description but does not export; the
// service skips every call through them.
std::string MissingAnnouncedEntries(const _PILoadOut& self, const Entries& entries)
{
    std::string missing;
    auto note = [&missing](bool absent, const char* name, const char* announcement) {
        if (absent)
            missing += (missing.empty() ? "" : ", ") + std::string(name) + " (" + announcement + ")";
    };
    note(self.wantsWorker && !entries[kIoctl], PI_ENTRY_IOCTL, "wantsWorker");
    note(self.acceptsRead && !entries[kRead], PI_ENTRY_READ, "acceptsRead");
    note(self.acceptsWrite && !entries[kWrite], PI_ENTRY_WRITE, "acceptsWrite");
    return missing;
}

void CallUnload(PIEntry unload)
{
    if (!unload) {
        std::printf("Unload: not exported, not called\n");
        return;
    }
    _PIUnloadIn in{};
    in.size = sizeof(in);
    in.version = 1;
    _PIUnloadOut out{};
    out.size = sizeof(out);
    out.version = 1;
    std::printf("calling Unload\n");
    unload(&in, &out);
    std::printf("Unload returned\n");
}

}  // namespace

int InspectPlugin(const std::string& path)
{
    // The service hands the loader full paths: a bare name here means a file
    // in the current directory, never a search of the library path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    const std::string name = FileName(path);
    std::printf("library: %s\n", file.c_str());

    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Refuse(std::string("not loadable: ") + dlerror() +
                      " (the service reports it as \"not loaded\" in plugins.xml)");
    Entries entries;
    LookUpEntries(library, entries);
    if (!entries[kLoad]) {
        dlclose(library);
        return Refuse("no \"Load\" export (the service skips the library without a message)");
    }

    _PILoadIn in{};
    in.size = sizeof(in);
    in.version = 3;
    in.core = &g_core;
    in.eventEntry = &CountEvent;
    _PILoadOut self{};
    self.size = sizeof(self);
    self.version = 1;
    std::printf("calling Load\n");
    const auto start = std::chrono::steady_clock::now();
    const int result = entries[kLoad](&in, &self);
    const auto loadTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("Load returned %d\n", result);
    std::printf("error: %d\n", static_cast<int>(self.error));
    std::printf("load time: %lld ms\n", static_cast<long long>(loadTime.count()));
    std::printf("events raised during Load: %llu\n", static_cast<unsigned long long>(CountedEvents()));

    if (result != 0 || self.error != 0) {
        char line[512];
        std::snprintf(line, sizeof(line), "plugin %s load returned %d error %d", name.c_str(), result,
                      static_cast<int>(self.error));
        dlclose(library);
        return Refuse(line);
    }
    PrintDescription(self);
    // The service keeps such a library mapped without calling its Unload,
    // since the plugin may already run threads; so does the tool.
    if (self.id == CORE_ID)
        return Refuse("identifier 0x80000000 is the core's own (the service logs \"plugin " + name +
                      " ID 0x80000000 already loaded\")");
    const std::string missing = MissingAnnouncedEntries(self, entries);
    if (!missing.empty())
        std::printf("warning: announces entries it does not export: %s; the service skips those calls\n",
                    missing.c_str());

    CallUnload(entries[kUnload]);
    std::printf("events raised until Unload returned: %llu\n",
                static_cast<unsigned long long>(CountedEvents()));
    dlclose(library);
    std::printf("accepted: the service would load this plugin\n");
    return kAccepted;
}
