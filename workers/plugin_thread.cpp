/*
 * Runs one plugin entry on its own free-on-finish thread, with private copies of the envelopes
 * and, for reads, writes and broadcast IOCTLs, of the payload. The constructor copies the payload
 * before it takes over the reservation. execute skips the call when the plugin was closed
 * meanwhile; otherwise it registers the thread for pacing and calls the entry through the
 * diagnostics. cleanup unregisters the thread and frees the copy, and the destructor releases the
 * reservation.
 */
#include "workers/plugin_thread.h"

#include "buffers/provider_pacing.h"
#include "workers/plugin_diagnostics.h"

#include <thread_log.h>

#include <cstdlib>
#include <cstring>
#include <new>

PluginThread::PluginThread(ProviderPacing& pacing, PluginDiagnostics& diagnostics, const std::string& plugin,
                           PIEntry entry, const _PIParmsIn* in, const _PIParmsOut* out,
                           std::shared_ptr<WorkerCalls> calls)
    : pt::thread(true), m_pacing(pacing), m_diagnostics(diagnostics), m_plugin(plugin), m_entry(entry), m_in(*in),
      m_out(*out)
{
    CopyPayload();
    // Taken only once nothing can throw any more: the destructor releases it.
    m_calls = std::move(calls);
}

void PluginThread::CopyPayload()
{
    void** data = OwnedData();
    if (data == nullptr || *data == nullptr)
        return;
    const int32_t length = m_in.function == PI_FUNCTION_IOCTL ? m_in.in.ioctl.block.length
                           : m_in.function == PI_FUNCTION_WRITE ? m_in.in.write.length
                                                                : m_in.in.read.length;
    void* copy = length >= 0 ? malloc(static_cast<size_t>(length)) : nullptr;
    // Length 0 passes even when malloc(0) returns null. A negative length leaves copy null and
    // throws: for example, -1.
    if (copy == nullptr && length != 0)
        throw std::bad_alloc();
    if (length > 0)
        memcpy(copy, *data, static_cast<size_t>(length));
    *data = copy;
}

PluginThread::~PluginThread()
{
    if (m_calls)
        m_calls->Release();
}

void** PluginThread::OwnedData()
{
    switch (m_in.function) {
    case PI_FUNCTION_READ:
        return &m_in.in.read.data;
    case PI_FUNCTION_WRITE:
        return &m_in.in.write.data;
    case PI_FUNCTION_IOCTL:
        // Only a broadcast IOCTL carries a payload that this object copies and frees; any other
        // code, the worker call among them, keeps the starter's pointer untouched.
        return m_in.in.ioctl.code == IOCTL_BROADCAST ? &m_in.in.ioctl.block.data : nullptr;
    default:
        return nullptr;
    }
}

uint64_t PluginThread::ProviderRequest() const
{
    // Register and Unregister both get this value: 0 for every call but a read, and also for the
    // standing read, whose request is 0.
    return m_in.function == PI_FUNCTION_READ ? m_in.in.read.request : 0;
}

const char* PluginThread::EntryName() const
{
    switch (m_in.function) {
    case PI_FUNCTION_READ:
        return PI_ENTRY_READ;
    case PI_FUNCTION_WRITE:
        return PI_ENTRY_WRITE;
    default:
        return m_in.in.ioctl.code == IOCTL_WORKER ? zq::kWorkerCall : PI_ENTRY_IOCTL;
    }
}

void PluginThread::execute()
{
    // The plugin may have been closed since the call was reserved.
    if (m_calls->Closed())
        return;
    zq::LogPromptlyFromThisThread();
    m_pacing.Register(ProviderRequest(), get_id());
    // What the entry returns is not kept, and the output envelope goes with this object; an
    // exception out of the entry is caught and logged by Call.
    m_diagnostics.Call({m_plugin.c_str(), EntryName(), true}, m_entry, &m_in.in, &m_out.out);
}

void PluginThread::cleanup()
{
    m_pacing.Unregister(ProviderRequest(), get_id());
    void** data = OwnedData();
    if (data != nullptr) {
        // The pointer is nulled, so this object frees the payload at most once.
        free(*data);
        *data = nullptr;
    }
}
