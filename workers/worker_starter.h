// Plugin entries run on worker threads: the worker call, the standing read
// and write, and read requests.
#ifndef WORKERS_WORKER_STARTER_H
#define WORKERS_WORKER_STARTER_H

#include "workers/plugin_info.h"

#include <dvrplugin.h>

#include <cstdint>
#include <memory>
#include <string>

class PluginDiagnostics;
class PluginThread;
class ProviderPacing;

// A plugin entry to run on a worker thread, with what the thread needs of
// the plugin's record.
struct WorkerCall {
    std::string fileName;
    PIEntry entry;
    std::shared_ptr<WorkerCalls> calls;  // with a reservation for this call
};

// The envelopes of a read request: the standing read when `request` is 0.
void MakeReadRequest(_PIParmsIn& in, _PIParmsOut& out, int32_t length, void* data, uint64_t request);

// Starts calls on threads of their own. A thread that cannot be made is
// logged and skipped: its call is not made and its reservation given back.
class WorkerStarter {
public:
    WorkerStarter(ProviderPacing& pacing, PluginDiagnostics& diagnostics) : m_pacing(pacing), m_diagnostics(diagnostics)
    {
    }
    WorkerStarter(const WorkerStarter&) = delete;
    WorkerStarter& operator=(const WorkerStarter&) = delete;

    // A reserved call; null when no thread could be made.
    PluginThread* Start(const WorkerCall& call, const _PIParmsIn& in, const _PIParmsOut& out);

    // Each starts its kind of call when the plugin exports the entry and is
    // not closed, and keeps the thread in the plugin's slot for it.
    void ProvideWorkerThread(PLUGININFO& plugin);
    void StartAsyncReader(PLUGININFO& plugin);
    void StartAsyncWriter(PLUGININFO& plugin);

private:
    ProviderPacing& m_pacing;
    PluginDiagnostics& m_diagnostics;
};

#endif
