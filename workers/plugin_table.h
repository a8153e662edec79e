// The loaded plugins, in the order that decides who is opened, offered an
// event and closed first.
#ifndef WORKERS_PLUGIN_TABLE_H
#define WORKERS_PLUGIN_TABLE_H

#include "workers/plugin_info.h"
#include "workers/worker_starter.h"

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

// The table grows while plugins load and is put into closing order at the
// stop, while plugin threads may walk it for their read requests; the close
// marks are set while others close. Every change takes the lock exclusively,
// every walk from another thread shares it; it is never held while a plugin
// entry runs or a thread is made.
class PluginTable {
public:
    PluginTable() = default;
    PluginTable(const PluginTable&) = delete;
    PluginTable& operator=(const PluginTable&) = delete;

    // While loading: at the back, or at the front for identifier 0x60000.
    void Add(PLUGININFO plugin);
    // At the stop: the plugins with the greater category-5 mask first.
    void SortForClosing();
    // From now on the plugin takes no new worker call: set right before its
    // Close.
    void MarkClosed(PLUGININFO& plugin);
    void Clear();

    // The open plugins that take a read request of `flags` whose identifier
    // folds to `folded`, each with its call reserved.
    std::vector<WorkerCall> Readers(uint64_t flags, uint64_t folded) const;
    std::vector<std::string> FileNames() const;
    // The file name of the plugin with identifier `id`; empty when none has it.
    std::string FileNameOf(uint64_t id) const;

    // The records themselves, for the thread that starts and stops the core
    // and for the threads that run only while the table cannot change (the
    // event handler, the scheduler).
    std::vector<PLUGININFO>& Records() { return m_plugins; }
    const std::vector<PLUGININFO>& Records() const { return m_plugins; }

private:
    mutable std::shared_mutex m_lock;
    std::vector<PLUGININFO> m_plugins;
};

#endif
