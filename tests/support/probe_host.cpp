/*
 * Records every call the core makes into a probe and answers it from the behaviour the test set
 * for that probe's name. Call copies the input record into a ProbeCall, appends it under the mutex
 * with a rising sequence number, wakes WaitFor, and only then fills the output and runs the hook.
 * The event entry handed over in Load is kept, so RaiseEvent can send events back through it.
 * MakeEvent and RaiseEvent build and send event records the way a plugin would.
 */
#include "support/probe_host.h"

#include "core/flat_plugin_event.h"

#include <cstring>

// Found by the probe libraries at run time (the test binaries export it).
extern "C" {
// Probes() holds a function-local static, so the host exists before this pointer is taken,
// whatever order static objects are built in.
__attribute__((visibility("default"))) ProbeHost* g_probeHost = &Probes();
}

ProbeHost& Probes()
{
    static ProbeHost host;
    return host;
}

namespace {

template <typename Record>
void NoteHeaders(ProbeCall& call, const void* in, const void* out)
{
    call.inSize = static_cast<const Record*>(in)->size;
    call.inVersion = static_cast<const Record*>(in)->version;
    call.outSize = static_cast<const _PIHeader*>(out)->size;
    call.outVersion = static_cast<const _PIHeader*>(out)->version;
}

// The raw pointer is kept so tests can compare addresses; bytes are copied only when data is
// non-null and length is positive.
void NotePayload(ProbeCall& call, const void* data, int32_t length)
{
    call.data = data;
    call.length = length;
    if (data && length > 0)
        call.payload.assign(static_cast<const char*>(data), static_cast<size_t>(length));
}

ProbeCall Describe(const char* plugin, ProbeEntry entry, void* in, void* out)
{
    ProbeCall call;
    call.plugin = plugin;
    call.entry = entry;
    call.thread = pthread_self();
    NoteHeaders<_PIHeader>(call, in, out);
    if (entry == kRead) {
        const auto* read = static_cast<const _PIReadIn*>(in);
        call.async = read->async;
        call.request = read->request;
        NotePayload(call, read->data, read->length);
    } else if (entry == kWrite) {
        const auto* write = static_cast<const _PIWriteIn*>(in);
        call.async = write->async;
        call.source = write->source;
        call.request = write->request;
        call.flags = write->flags;
        call.eventId = write->eventId;
        memcpy(call.rest.data(), write->rest, sizeof(write->rest));
        NotePayload(call, write->data, write->length);
    } else if (entry == kIoctl) {
        const auto* ioctl = static_cast<const _PIIoctlIn*>(in);
        call.code = ioctl->code;
        NotePayload(call, ioctl->block.data, ioctl->block.length);
    }
    return call;
}

}  // namespace

int ProbeHost::Call(const char* plugin, ProbeEntry entry, void* in, void* out)
{
    // The description is built before taking the lock, so only the lookup and the append are
    // serialised.
    ProbeCall call = Describe(plugin, entry, in, out);
    ProbeBehaviour behaviour;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_behaviours.find(plugin);
        known = it != m_behaviours.end();
        if (known)
            behaviour = it->second;
        if (entry == kLoad)
            m_eventEntry = static_cast<_PILoadIn*>(in)->eventEntry;
        // Sequence numbers are not cleared by Reset, so they keep rising across tests.
        call.sequence = ++m_sequence;
        m_calls.push_back(call);
    }
    // Notified after the lock is released; the hook also runs outside the lock, so a hook that
    // re-enters Call on this thread does not deadlock on the non-recursive mutex.
    m_changed.notify_all();

    int result = 0;
    if (entry == kLoad) {
        auto* load = static_cast<_PILoadOut*>(out);
        // An unset probe fails only Load; its other entries get the default behaviour: result 0
        // and keep 0.
        if (!known)
            return -1;
        load->id = behaviour.id;
        for (int k = 0; k < PI_EVENT_MASKS; ++k)
            load->eventMasks[k] = behaviour.masks[k];
        load->wantsWorker = behaviour.wantsWorker;
        load->acceptsRead = behaviour.acceptsRead;
        load->acceptsWrite = behaviour.acceptsWrite;
        load->error = behaviour.loadError;
        result = behaviour.loadResult;
    } else if (entry == kOpen) {
        result = behaviour.openResult;
    } else if (entry == kWrite) {
        static_cast<_PIWriteOut*>(out)->keep = behaviour.keep;
    } else if (entry == kIoctl) {
        static_cast<_PIIoctlOut*>(out)->keep = behaviour.keep;
    }
    if (behaviour.hook)
        behaviour.hook(call, in, out);
    return result;
}

void ProbeHost::Set(const std::string& plugin, ProbeBehaviour behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours[plugin] = std::move(behaviour);
}

void ProbeHost::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours.clear();
    m_calls.clear();
    m_eventEntry = nullptr;
}

std::vector<ProbeCall> ProbeHost::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<ProbeCall> ProbeHost::Calls(const std::string& plugin, ProbeEntry entry) const
{
    std::vector<ProbeCall> matching;
    for (const auto& call : Calls()) {
        if (call.plugin == plugin && call.entry == entry)
            matching.push_back(call);
    }
    return matching;
}

bool ProbeHost::WaitFor(const std::function<bool(const std::vector<ProbeCall>&)>& pred,
                        std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // pred runs while m_mutex is held, so it must not call Calls() or any other method that locks
    // it.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_calls); });
}

PIEntry ProbeHost::EventEntry() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eventEntry;
}

int RaiseEvent(_EventParmsIn event)
{
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    out.result = 12345;  // must be overwritten
    // The result is whatever FlatPluginEvent leaves in out.result.
    FlatPluginEvent(&event, &out);
    return out.result;
}

_EventParmsIn MakeEvent(uint64_t source, uint64_t flags, uint64_t eventId, const void* data, int32_t length,
                        uint64_t request)
{
    _EventParmsIn event{};
    event.size = sizeof(event);
    event.version = 1;
    event.source = source;
    event.flags = flags;
    event.eventId = eventId;
    // Only the pointer is stored, so data must outlive every use of the record.
    event.data = const_cast<void*>(data);
    event.length = length;
    event.request = request;
    return event;
}
