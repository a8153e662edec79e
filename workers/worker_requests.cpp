/*
 * Starts a plugin's worker call, standing read and standing write on threads of their own, and
 * tracks which threads provide payloads for read requests. Each starter reserves a call first, so
 * a closed plugin or one without the entry gets no thread. The Delete and Stop members only forget
 * the thread pointers. ReadThread and FreePayload share m_providerLock: ReadThread adds or removes
 * a provider by thread id, and FreePayload wakes any provider still waiting on a buffer before
 * that buffer is freed.
 */
#include "core/dvrcore.h"

#include "core/boundary_records.h"
#include "workers/plugin_thread.h"

#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

void InitEnvelopes(_PIParmsIn& in, _PIParmsOut& out, uint32_t function)
{
    // Zeroing first leaves every field the callers do not set at 0, including the union members
    // not in use and the data pointers.
    memset(&in, 0, sizeof(in));
    memset(&out, 0, sizeof(out));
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
    // The standing read passes length 0, no data and request 0; a read request passes its own
    // buffer and number.
    in.in.read = zq::core::MakeRecord<_PIReadIn>();
    in.in.read.async = 1;
    in.in.read.length = length;
    in.in.read.data = data;
    in.in.read.request = request;
    out.out.read = zq::core::MakeRecord<_PIReadOut>();
}

PluginThread* dvrcore::StartPluginThread(const WorkerCall& call, const _PIParmsIn& in, const _PIParmsOut& out)
{
    PluginThread* thread = nullptr;
    try {
        thread = new PluginThread(this, call.entry, &in, &out, call.calls);
        thread->start();
        return thread;
    } catch (const std::exception& error) {
        // start() failing leaves a thread object that never ran; deleting it
        // gives its reservation back, as the caller does when none was made.
        if (thread == nullptr)
            call.calls->Release();
        // Deleting null does nothing, so this covers both failures. A constructed thread gives the
        // reservation back in its destructor; before construction, the line above did.
        delete thread;
        wxLogError("plugin %s: no worker thread could be started (%s)",
                   wxString(call.fileName.c_str(), *wxConvFileName),
                   error.what());
        return nullptr;
    }
}

bool dvrcore::ProvideWorkerThread(PLUGININFO& plugin)
{
    // A missing entry or a closed plugin is not a failure: the caller still gets true.
    if (!plugin.IOCTL || !plugin.calls->Reserve())
        return true;
    _PIParmsIn in;
    _PIParmsOut out;
    InitEnvelopes(in, out, PI_FUNCTION_IOCTL);
    in.in.ioctl = zq::core::MakeRecord<_PIIoctlIn>();
    in.in.ioctl.code = IOCTL_WORKER;
    in.in.ioctl.block.size = sizeof(_PIHeader);  // the block is a bare header here
    in.in.ioctl.block.version = 1;
    out.out.ioctl = zq::core::MakeRecord<_PIIoctlOut>();
    out.out.ioctl.code = IOCTL_WORKER;
    out.out.ioctl.block.size = sizeof(_PIHeader);
    out.out.ioctl.block.version = 1;
    if (PluginThread* thread = StartPluginThread({plugin.fileName, plugin.IOCTL, plugin.calls}, in, out))
        plugin.workerThread = thread;
    return true;
}

bool dvrcore::StartAsyncReader(PLUGININFO& plugin)
{
    if (!plugin.Read || !plugin.calls->Reserve())
        return true;
    _PIParmsIn in;
    _PIParmsOut out;
    MakeReadRequest(in, out, 0, nullptr, 0);
    if (PluginThread* thread = StartPluginThread({plugin.fileName, plugin.Read, plugin.calls}, in, out))
        plugin.asyncReader = thread;
    return true;
}

bool dvrcore::StartAsyncWriter(PLUGININFO& plugin)
{
    if (!plugin.Write || !plugin.calls->Reserve())
        return true;
    _PIParmsIn in;
    _PIParmsOut out;
    InitEnvelopes(in, out, PI_FUNCTION_WRITE);
    in.in.write = zq::core::MakeRecord<_PIWriteIn>();
    in.in.write.async = 1;
    out.out.write = zq::core::MakeRecord<_PIWriteOut>();
    if (PluginThread* thread = StartPluginThread({plugin.fileName, plugin.Write, plugin.calls}, in, out))
        plugin.asyncWriter = thread;
    return true;
}

bool dvrcore::DeleteWorkerThread(PLUGININFO& plugin)
{
    // Only the pointer is dropped; a thread that is still running ends on its own.
    plugin.workerThread = nullptr;
    return true;
}

bool dvrcore::StopAsyncReader(PLUGININFO& plugin)
{
    plugin.asyncReader = nullptr;
    return true;
}

bool dvrcore::StopAsyncWriter(PLUGININFO& plugin)
{
    plugin.asyncWriter = nullptr;
    return true;
}

void dvrcore::ReadThread(unsigned long readId, unsigned long threadId, bool add)
{
    // A read id of 0 names no read request, so nothing is recorded for it.
    if (readId == 0)
        return;
    std::lock_guard<std::mutex> lock(m_providerLock);
    auto it = m_providers.find(threadId);
    // Removing an unknown thread does nothing, and so does adding a thread already present; in
    // that case the stored provider keeps its first read id.
    if (it != m_providers.end() && !add) {
        delete it->second;
        m_providers.erase(it);
    } else if (it == m_providers.end() && add) {
        m_providers.emplace(threadId, new CStoredProvider(readId));
    }
}

void dvrcore::FreePayload(char* buffer)
{
    if (buffer == nullptr)
        return;
    // Providers are cleared and woken before the memory goes back to the
    // heap: once freed, the address may come back as another payload.
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        for (auto& entry : m_providers) {
            CStoredProvider& provider = *entry.second;
            if (provider.pending != buffer)
                continue;
            provider.pending = nullptr;
            // Only a waiting provider gets a post, so no stray count is left on the semaphore of a
            // provider that is not waiting.
            if (provider.waiting)
                provider.semaphore.post();
        }
    }
    free(buffer);
}
