// The plugins' Open, Close and Unload, in the orders the core keeps, and the
// status report written once they are open.
#ifndef CORE_PLUGIN_LIFECYCLE_H
#define CORE_PLUGIN_LIFECYCLE_H

#include <string>
#include <vector>

class CoreMessages;
class PluginDiagnostics;
class PluginTable;

// On the main thread: opening while the core starts, before the event
// handler runs; closing and unloading while it stops, once the handler and
// the scheduler have ended. Plugin threads may meanwhile raise events and
// read requests. Every call goes through `diagnostics`.
class PluginLifecycle {
public:
    PluginLifecycle(PluginTable& plugins, CoreMessages& messages, PluginDiagnostics& diagnostics)
        : m_plugins(plugins), m_messages(messages), m_diagnostics(diagnostics)
    {
    }
    PluginLifecycle(const PluginLifecycle&) = delete;
    PluginLifecycle& operator=(const PluginLifecycle&) = delete;

    // Opens every plugin in table order, then writes "plugins.xml" and
    // broadcasts it. An Open that throws gets zq::kEntryFailed as its code.
    void OpenAll(const std::string& coreFileName, const std::vector<std::string>& notLoaded);
    // Puts the table into closing order and closes every plugin; each counts
    // as closed from its own Close on, and is told of the buffers it still
    // holds once that returned.
    void CloseAll();
    // Unloads every plugin in closing order and releases its library once no
    // worker call of its own runs any more; empties the table.
    void UnloadAll();

private:
    PluginTable& m_plugins;
    CoreMessages& m_messages;
    PluginDiagnostics& m_diagnostics;
};

#endif
