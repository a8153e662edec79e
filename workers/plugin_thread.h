// One plugin entry call on a thread of its own.
#ifndef WORKERS_PLUGIN_THREAD_H
#define WORKERS_PLUGIN_THREAD_H

#include <dvrplugin.h>
#include <pt_thread.h>

#include "workers/worker_calls.h"

#include <memory>
#include <string>

class PluginDiagnostics;
class ProviderPacing;

// Holds private copies of the call's envelopes and of its payload, so the
// starter may reuse its own at once. Free-on-finish: after start() nobody
// touches the object; it deletes itself when the entry has returned.
class PluginThread : public pt::thread {
public:
    // Throws std::bad_alloc when the payload cannot be copied (a negative
    // length counts as such), so no call ever sees a record whose data and
    // length disagree.
    // Takes over a reservation in `calls` and releases it when the object
    // is gone (or, should the constructor throw, leaves it to the caller).
    // A read request's call registers its thread with `pacing` as a provider
    // while it runs. The call goes through `diagnostics`, as plugin `plugin`.
    PluginThread(ProviderPacing& pacing, PluginDiagnostics& diagnostics, const std::string& plugin, PIEntry entry,
                 const _PIParmsIn* in, const _PIParmsOut* out, std::shared_ptr<WorkerCalls> calls);
    ~PluginThread() override;

protected:
    void execute() override;
    void cleanup() override;

private:
    void CopyPayload();
    // The payload field of the embedded record that this call owns, if any.
    void** OwnedData();
    uint64_t ProviderRequest() const;
    // The entry as the core's messages name it.
    const char* EntryName() const;

    ProviderPacing& m_pacing;
    PluginDiagnostics& m_diagnostics;
    const std::string m_plugin;  // its own copy: the table's may move
    PIEntry m_entry;
    _PIParmsIn m_in;
    _PIParmsOut m_out;
    std::shared_ptr<WorkerCalls> m_calls;
};

#endif
