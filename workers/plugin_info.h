// The core's record of one loaded plugin. Never crosses the boundary.
#ifndef WORKERS_PLUGIN_INFO_H
#define WORKERS_PLUGIN_INFO_H

#include <dvrplugin.h>

#include "workers/worker_calls.h"

#include <cstdint>
#include <memory>
#include <string>

class PluginThread;
class wxDynamicLibrary;

struct PLUGININFO {
    wxDynamicLibrary* library = nullptr;  // owned; released by UnloadPlugins
    PIEntry Load = nullptr;
    PIEntry Unload = nullptr;
    PIEntry Open = nullptr;
    PIEntry Close = nullptr;
    PIEntry Read = nullptr;
    PIEntry Write = nullptr;
    PIEntry Seek = nullptr;
    PIEntry IOCTL = nullptr;
    // Not owned: worker threads delete themselves when their call returns,
    // so these may name threads that have ended. Nothing dereferences them.
    PluginThread* workerThread = nullptr;
    PluginThread* asyncReader = nullptr;
    PluginThread* asyncWriter = nullptr;
    _PILoadOut info{};
    std::string fileName;   // leaf name, as bytes
    int32_t openCode = 0;
    int64_t loadTime = 0;   // milliseconds
    int64_t openTime = 0;   // milliseconds
    // Its worker calls, and whether it is closed: from its Close on, no read
    // request, standing read or worker call starts in it.
    std::shared_ptr<WorkerCalls> calls;
};

// Closing order: plugins with the greater category-5 mask close first.
bool compare_watchdogServices(const PLUGININFO& a, const PLUGININFO& b);

#endif
