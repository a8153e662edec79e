/*
 * Builds the envelopes of a plugin's worker calls and starts each call on a PluginThread.
 * ProvideWorkerThread, StartAsyncReader and StartAsyncWriter each reserve a call in the plugin's
 * WorkerCalls. They then fill zeroed envelopes for an IOCTL_WORKER call, a standing read or a
 * standing write, and hand them to Start. The thread goes into the record's slot only when it
 * started. When a start fails, Start decides the reservation's fate: it gives the reservation back
 * itself, or leaves that to the thread's destructor.
 */
#include "workers/worker_starter.h"

#include "workers/boundary_records.h"
#include "workers/plugin_thread.h"

#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

void InitEnvelopes(_PIParmsIn& in, _PIParmsOut& out, uint32_t function)
{
    memset(&in, 0, sizeof(in));
    memset(&out, 0, sizeof(out));
    // Size and version go onto both envelopes after zeroing, so the plugin sees each envelope's
    // own size and version 1.
    in.size = sizeof(in);
    in.version = 1;
    in.function = function;
    out.size = sizeof(out);
    out.version = 1;
    out.function = function;
}

}  // namespace

void MakeReadRequest(_PIParmsIn& in, _PIParmsOut& out, int32_t length, void* data, uint64_t request)
{
    InitEnvelopes(in, out, PI_FUNCTION_READ);
    in.in.read = zq::MakeRecord<_PIReadIn>();
    in.in.read.async = 1;
    in.in.read.length = length;
    in.in.read.data = data;
    in.in.read.request = request;
    out.out.read = zq::MakeRecord<_PIReadOut>();
}

PluginThread* WorkerStarter::Start(const WorkerCall& call, const _PIParmsIn& in, const _PIParmsOut& out)
{
    PluginThread* thread = nullptr;
    try {
        // The constructor may throw bad_alloc while copying the payload. It takes over the
        // reservation only after that copy, so a throw here leaves the reservation with this
        // function.
        thread = new PluginThread(m_pacing, m_diagnostics, call.fileName, call.entry, &in, &out, call.calls);
        thread->start();
        return thread;
    } catch (const std::exception& error) {
        // start() failing leaves a thread object that never ran; deleting it
        // gives its reservation back, as the caller does when none was made.
        if (thread == nullptr)
            call.calls->Release();
        // Deleting null does nothing; a constructed thread releases its reservation in its
        // destructor.
        delete thread;
        wxLogError("plugin %s: no worker thread could be started (%s)",
                   wxString(call.fileName.c_str(), *wxConvFileName),
                   error.what());
        return nullptr;
    }
}

void WorkerStarter::ProvideWorkerThread(PLUGININFO& plugin)
{
    // A missing IOCTL entry or a closed plugin reserves nothing and leaves the slot as it was.
    if (!plugin.IOCTL || !plugin.calls->Reserve())
        return;
    _PIParmsIn in;
    _PIParmsOut out;
    InitEnvelopes(in, out, PI_FUNCTION_IOCTL);
    in.in.ioctl = zq::MakeRecord<_PIIoctlIn>();
    in.in.ioctl.code = IOCTL_WORKER;
    in.in.ioctl.block.size = sizeof(_PIHeader);  // the block is a bare header here
    in.in.ioctl.block.version = 1;
    out.out.ioctl = zq::MakeRecord<_PIIoctlOut>();
    out.out.ioctl.code = IOCTL_WORKER;
    out.out.ioctl.block.size = sizeof(_PIHeader);
    out.out.ioctl.block.version = 1;
    if (PluginThread* thread = Start({plugin.fileName, plugin.IOCTL, plugin.calls}, in, out))
        plugin.workerThread = thread;
}

void WorkerStarter::StartAsyncReader(PLUGININFO& plugin)
{
    if (!plugin.Read || !plugin.calls->Reserve())
        return;
    _PIParmsIn in;
    _PIParmsOut out;
    // Length 0, no data and request 0 make this the standing read, so the thread copies nothing
    // and registers request 0 with pacing.
    MakeReadRequest(in, out, 0, nullptr, 0);
    if (PluginThread* thread = Start({plugin.fileName, plugin.Read, plugin.calls}, in, out))
        plugin.asyncReader = thread;
}

void WorkerStarter::StartAsyncWriter(PLUGININFO& plugin)
{
    if (!plugin.Write || !plugin.calls->Reserve())
        return;
    _PIParmsIn in;
    _PIParmsOut out;
    InitEnvelopes(in, out, PI_FUNCTION_WRITE);
    // A standing write has no data and length 0, so the thread makes no copy of a payload.
    in.in.write = zq::MakeRecord<_PIWriteIn>();
    in.in.write.async = 1;
    out.out.write = zq::MakeRecord<_PIWriteOut>();
    if (PluginThread* thread = Start({plugin.fileName, plugin.Write, plugin.calls}, in, out))
        plugin.asyncWriter = thread;
}
