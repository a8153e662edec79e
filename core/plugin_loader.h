// Plugin discovery and loading: the libraries beside the executable, tried,
// loaded in their order, asked to describe themselves and accepted or not.
#ifndef CORE_PLUGIN_LOADER_H
#define CORE_PLUGIN_LOADER_H

#include "core/flat_plugin_event.h"

#include <dvrplugin.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CoreMessages;
class PluginTable;
class WorkerStarter;

// On the main thread, while the core starts. Plugins accepted earlier may
// already call the event entry, and read requests may walk the table: it is
// changed only through its own lock.
class PluginLoader {
public:
    // `core` is what plugins get as the core's address (opaque to them);
    // `workerCalls` counts the worker calls of every plugin loaded here.
    PluginLoader(PluginTable& plugins, WorkerStarter& workers, CoreMessages& messages, void* core,
                 std::atomic<int>& workerCalls)
        : m_plugins(plugins), m_workers(workers), m_messages(messages), m_core(core), m_workerCalls(workerCalls),
          m_eventEntry(&FlatPluginEvent)
    {
    }
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // The event entry plugins get in their Load: FlatPluginEvent, unless
    // varidaroza-inspect --exercise puts one of its own before it to watch
    // what the plugin raises. Set before Load().
    void UseEventEntry(PIEntry entry) { m_eventEntry = entry; }

    // Loads the plugins of "plugins" and "protected-plugins" in `directory`;
    // true when at least one was accepted.
    bool Load(const std::string& directory);
    // The libraries that failed to load, in the order tried; kept for the
    // life of the object.
    const std::vector<std::string>& NotLoaded() const { return m_notLoaded; }

private:
    void LoadOne(const std::string& path, std::set<uint64_t>& accepted, bool safeToLoad);

    PluginTable& m_plugins;
    WorkerStarter& m_workers;
    CoreMessages& m_messages;
    void* m_core;
    std::atomic<int>& m_workerCalls;
    PIEntry m_eventEntry;
    std::vector<std::string> m_notLoaded;
};

#endif
