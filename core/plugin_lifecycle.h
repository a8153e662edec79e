// The plugins' Open, Close and Unload, in the orders the core keeps, and the
// status report written once they are open.
#ifndef CORE_PLUGIN_LIFECYCLE_H
#define CORE_PLUGIN_LIFECYCLE_H

#include <string>
#include <vector>

class CoreMessages;
class PluginTable;

// On the main thread: opening while the core starts, before the event
// handler runs; closing and unloading while it stops, once the handler and
// the scheduler have ended. Plugin threads may meanwhile raise events and
// read requests.
class PluginLifecycle {
public:
    PluginLifecycle(PluginTable& plugins, CoreMessages& messages) : m_plugins(plugins), m_messages(messages) {}
    PluginLifecycle(const PluginLifecycle&) = delete;
    PluginLifecycle& operator=(const PluginLifecycle&) = delete;

    // Opens every plugin in table order, then writes "plugins.xml" and
    // broadcasts it.
    void OpenAll(const std::string& coreFileName, const std::vector<std::string>& notLoaded);
    // Puts the table into closing order and closes every plugin; each counts
    // as closed from its own Close on.
    void CloseAll();
    // Unloads every plugin in closing order and releases its library once no
    // worker call of its own runs any more; empties the table.
    void UnloadAll();

private:
    PluginTable& m_plugins;
    CoreMessages& m_messages;
};

#endif
