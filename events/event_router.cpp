#include "core/dvrcore.h"

#include "events/subscription.h"

#include <pt_thread.h>

#include <cstdlib>
#include <cstring>

namespace {

const uint64_t kStreamLimit = 765;  // non-key-frame events a stream may still take: 766 in all

bool IsLiveStream(const _EventParmsIn& in) { return (in.flags & EVF_CATEGORY_0) && (in.eventId & EVENT_ID_LIVE_STREAM); }

}  // namespace

dvrcore::Classification dvrcore::Classify(const _EventParmsIn& in)
{
    if (in.flags == EVF_RELEASE)
        return Classification::Release;
    if (in.source != 0)
        return Classification::Queue;
    if (in.flags == EVF_CANCEL_READ)
        return Classification::CancelRead;
    return Classification::ReadRequest;
}

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    switch (Classify(*in)) {
    case Classification::Release:
        Release(*in);
        out->result = EVR_OK;
        break;
    case Classification::Queue:
        Queue(*in, *out);
        break;
    case Classification::CancelRead:
        CancelRead(in->request);
        out->result = EVR_OK;
        break;
    case Classification::ReadRequest:
        DispatchReadRequest(*in, *out);
        break;
    }
    return 0;
}

void dvrcore::Release(const _EventParmsIn& in)
{
    // Whoever claims the core's identity cannot drop the hold that keeps a
    // buffer alive while it is being delivered.
    char* buffer = static_cast<char*>(in.data);
    if (in.source != CORE_ID && m_refCounter.Decrement(buffer, in.source))
        FreePayload(buffer);
    m_eventTrigger.post();
}

int dvrcore::AdmitLiveStream(const _EventParmsIn& in)
{
    std::lock_guard<std::mutex> lock(m_liveStreamLock);
    auto stream = m_liveStreams.find(in.source);
    const bool keyFrame = in.keyFrame == 1;
    if (stream == m_liveStreams.end()) {
        if (!keyFrame)
            return EVR_NO_KEY_FRAME;
        stream = m_liveStreams.emplace(in.source, 0).first;
    } else if (keyFrame) {
        stream->second = 0;
    } else if (stream->second > kStreamLimit) {
        m_liveStreams.erase(stream);
        return EVR_STREAM_OVERRUN;
    } else {
        ++stream->second;
    }
    if (m_throttling.load()) {
        m_liveStreams.erase(stream);
        return EVR_THROTTLED;
    }
    return EVR_OK;
}

void dvrcore::CloseLiveStream(uint64_t source)
{
    std::lock_guard<std::mutex> lock(m_liveStreamLock);
    m_liveStreams.erase(source);
}

int dvrcore::CheckProvider(uint64_t request, CStoredProvider** provider)
{
    std::lock_guard<std::mutex> lock(m_providerLock);
    if (m_deliveryStopped || m_cancelledReads.count(request))
        return EVR_REFUSED;
    for (const auto& entry : m_providers) {
        if (pt::pthrequal(entry.first) && entry.second != nullptr) {
            *provider = entry.second;
            return EVR_OK;
        }
    }
    return EVR_REFUSED;
}

void dvrcore::Queue(const _EventParmsIn& in, _EventParmsOut& out)
{
    _EventParmsIn record = in;
    const bool live = IsLiveStream(in);
    if (live) {
        const int admitted = AdmitLiveStream(in);
        if (admitted != EVR_OK) {
            out.result = admitted;
            return;
        }
    }

    char* copy = nullptr;
    if (in.data != nullptr && in.length != 0) {
        // A negative length is no size: refuse it as a copy that failed.
        copy = in.length > 0 ? static_cast<char*>(m_allocatePayload(static_cast<size_t>(in.length))) : nullptr;
        if (copy == nullptr) {
            if (live)
                CloseLiveStream(in.source);
            out.result = EVR_NO_MEMORY;
            return;
        }
        memcpy(copy, in.data, static_cast<size_t>(in.length));
    }
    record.data = copy;
    record.length = copy ? in.length : 0;

    if (in.request != 0) {
        CStoredProvider* provider = nullptr;
        const int checked = CheckProvider(in.request, &provider);
        if (checked != EVR_OK) {
            free(copy);
            out.result = checked;
            return;
        }
        if (copy != nullptr && !AwaitHandOver(*provider, in.request, copy)) {
            free(copy);
            out.result = EVR_REFUSED;
            return;
        }
    }

    const int queued = m_events.Push(record);
    if (queued != EVR_OK) {
        if (live)
            CloseLiveStream(in.source);
        FreePayload(copy);
        out.result = queued;
        return;
    }
    m_eventTrigger.post();
    out.result = EVR_OK;
}

bool dvrcore::AwaitHandOver(CStoredProvider& provider, uint64_t request, char* payload)
{
    // One payload in flight per provider: wait until the last one is freed,
    // or until the request is cancelled or delivery has stopped. Only this
    // thread removes its own record, so it stays valid throughout.
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        provider.waiting = true;
    }
    provider.semaphore.wait();
    std::lock_guard<std::mutex> lock(m_providerLock);
    provider.waiting = false;
    if (m_deliveryStopped || m_cancelledReads.count(request))
        return false;
    provider.pending = payload;
    return true;
}

void dvrcore::CancelRead(uint64_t request)
{
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        m_cancelledReads.insert(request);
        WakeProviders([request](const CStoredProvider& provider) {
            return provider.waiting && provider.request == request;
        });
    }
    m_eventTrigger.post();
}

void dvrcore::DispatchReadRequest(const _EventParmsIn& in, _EventParmsOut& out)
{
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        m_cancelledReads.erase(in.request);
    }
    if (in.data != nullptr && in.length < 0) {
        out.result = EVR_NO_MEMORY;
        return;
    }

    // Collected under the table lock, started after it: thread creation and
    // the plugins' code never run under a core lock.
    std::vector<WorkerCall> readers;
    const uint64_t folded = zq::events::RequestForm(in.eventId);
    {
        std::shared_lock<std::shared_mutex> lock(m_pluginLock);
        for (const auto& plugin : m_plugins) {
            if (plugin.library && !plugin.closed && plugin.info.acceptsRead && plugin.Read &&
                zq::events::Subscribed(plugin.info, in.flags, folded))
                readers.push_back({plugin.fileName, plugin.Read, plugin.runningCalls});
        }
    }
    for (const auto& reader : readers) {
        _PIParmsIn request;
        _PIParmsOut result;
        MakeReadRequest(request, result, in.length, in.data, in.request);
        StartPluginThread(reader, request, result);
    }
    m_eventTrigger.post();
    out.result = EVR_OK;
}
