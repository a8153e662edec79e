/*
 * Keeps the loaded plugin records in one vector behind a shared mutex. Add, SortForClosing,
 * MarkClosed and Clear take the mutex exclusively, while Readers, FileNames and FileNameOf share
 * it. Readers checks each plugin's exports and its subscription, then reserves a call in its
 * WorkerCalls, so every call it returns keeps the library counted until that call's thread
 * releases it.
 */
#include "workers/plugin_table.h"

#include "workers/subscription.h"

#include <algorithm>
#include <mutex>

namespace {

const uint64_t kFirstPluginId = 0x60000;

}  // namespace

bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b)
{
    const int category5 = 5;
    return a.info.eventMasks[category5] > b.info.eventMasks[category5];
}

void PluginTable::Add(PLUGININFO plugin)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Only the identifier decides the place: adding 0x60001 and then 0x60000 leaves the table as
    // 0x60000, 0x60001.
    if (plugin.info.id == kFirstPluginId)
        m_plugins.insert(m_plugins.begin(), std::move(plugin));
    else
        m_plugins.push_back(std::move(plugin));
}

void PluginTable::SortForClosing()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The comparison is a strict greater-than, which gives the strict weak order that stable_sort
    // needs; plugins with equal masks keep their load order, so masks 3, 7, 3 become 7, 3, 3.
    std::stable_sort(m_plugins.begin(), m_plugins.end(), compare_watchdogServices);
}

void PluginTable::MarkClosed(PLUGININFO& plugin)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The exclusive lock waits out any Readers walk in progress. A reservation made under the
    // shared lock is therefore counted before the close mark is set, and none is made after it.
    plugin.calls->Close();
}

void PluginTable::Clear()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_plugins.clear();
}

std::vector<WorkerCall> PluginTable::Readers(uint64_t flags, uint64_t folded) const
{
    std::vector<WorkerCall> readers;
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& plugin : m_plugins) {
        // Reserved under the lock, so that the library outlives the call
        // about to start.
        if (plugin.library && plugin.info.acceptsRead && plugin.Read &&
            zq::workers::Subscribed(plugin.info, flags, folded) && plugin.calls->Reserve())
            readers.push_back({plugin.fileName, plugin.Read, plugin.calls});
    }
    return readers;
}

std::vector<std::string> PluginTable::FileNames() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    std::vector<std::string> names;
    for (const auto& plugin : m_plugins)
        names.push_back(plugin.fileName);
    return names;
}

std::string PluginTable::FileNameOf(uint64_t id) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    for (const auto& plugin : m_plugins) {
        if (plugin.info.id == id)
            return plugin.fileName;
    }
    // Also returned for an empty table.
    return std::string();
}
