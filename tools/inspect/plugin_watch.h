// The exercising child's eyes on the plugin: every call the core makes into
// it, every event it raises (through an event entry of the tool's own put
// before the core's), and every line of the core's diagnostics. What breaks
// an obligation goes to the parent at once, so that it survives a crash.
#ifndef TOOLS_INSPECT_PLUGIN_WATCH_H
#define TOOLS_INSPECT_PLUGIN_WATCH_H

#include "isolated_run.h"
#include "obligations.h"

#include "workers/entry_call.h"
#include "workers/plugin_diagnostics.h"

#include <dvrplugin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class dvrcore;

// The event entry the plugin gets in its Load: looks at the event with the
// watch, then hands it to the core's own, FlatPluginEvent.
extern "C" int WatchedEventEntry(void* in, void* out);

class PluginWatch : public zq::EntryCallWatcher, public PluginDiagnostics::Listener {
public:
    // `threadsBefore`: the threads of the process before the core started.
    PluginWatch(CallWatch& watch, dvrcore& core, const std::string& library, size_t threadsBefore);
    ~PluginWatch() override;
    PluginWatch(const PluginWatch&) = delete;
    PluginWatch& operator=(const PluginWatch&) = delete;

    void Began(const zq::EntryCall& call, void* in) override;
    void Ended(const zq::EntryCall& call, void* in, void* out, const char* escaped) override;
    void Diagnosed(const PluginDiagnostics::Diagnostic& diagnostic) override;
    // An event the plugin raised, before the core has it.
    void Raised(const _EventParmsIn& event);

    // The plugin's description, once its Load returned.
    bool Loaded() const { return m_loaded.load(std::memory_order_acquire); }
    const _PILoadOut& Self() const { return m_self; }
    // Until no Write or IOCTL runs and nothing waits for delivery; after a
    // while, even when the plugin keeps raising events.
    void AwaitQuiet();
    // Whether the plugin's Read for `request` began, or ended, within `limit`.
    bool AwaitRead(uint64_t request, bool ended, std::chrono::milliseconds limit);
    unsigned Deliveries(const char* entry) const;
    // The library stayed loaded after its Unload, for threads of its own or
    // worker calls still running: its destructors have not run.
    bool LibraryKept() const;

    void Broken(const char* obligation, const std::string& entry, const std::string& text);
    void Note(const std::string& text) { m_watch.Tell(told::kNote, text); }
    void Exercised(const std::string& step) { m_watch.Tell(told::kExercised, step); }
    bool AnyBroken() const;

private:
    // Right after its Unload returned, before the core lets the library go.
    void CheckAfterUnload();

    enum Phase { kRunning, kClosed, kUnloaded };

    CallWatch& m_watch;
    dvrcore& m_core;
    const std::string m_library;
    const size_t m_threadsBefore;
    std::atomic<bool> m_loaded{false};
    _PILoadOut m_self{};  // written once, before m_loaded
    std::atomic<int> m_phase{kRunning};
    bool m_pinned = false;  // the main thread's: loaded once more, for its threads

    mutable std::mutex m_lock;  // guards what follows
    std::condition_variable m_changed;
    int m_deliveringCalls = 0;                            // Write and IOCTL on the event thread, now
    std::map<std::string, unsigned> m_deliveries;          // by entry
    std::map<uint64_t, std::pair<bool, bool>> m_reads;     // by request: began, ended
    std::set<std::string> m_broken;                        // obligation and entry
};

#endif
