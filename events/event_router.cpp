#include "core/dvrcore.h"

#include "events/subscription.h"

#include <pt_thread.h>
#include <test_points.h>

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

CStoredProvider* dvrcore::CallingProvider() const
{
    for (const auto& entry : m_providers) {
        if (pt::pthrequal(entry.first))
            return entry.second;
    }
    return nullptr;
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
        const int handedOver = HandOver(in.request, copy);
        if (handedOver != EVR_OK) {
            free(copy);
            out.result = handedOver;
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

int dvrcore::HandOver(uint64_t request, char* payload)
{
    // Looking, deciding and starting to wait happen under one lock, and what
    // lets a payload out is the state found there, never the count of the
    // semaphore: so no wake-up is missed, and a stray one only makes the
    // provider look again. Only this thread removes its own record, so the
    // record stays valid while it sleeps.
    std::unique_lock<std::mutex> lock(m_providerLock);
    CStoredProvider* provider = CallingProvider();
    if (provider == nullptr)
        return EVR_REFUSED;
    provider->waitCancelled = false;
    for (;;) {
        if (m_deliveryStopped || provider->waitCancelled || m_cancelledReads.count(request))
            return EVR_REFUSED;
        if (payload == nullptr)
            return EVR_OK;  // only payloads are paced
        if (provider->pending == nullptr) {
            provider->pending = payload;
            return EVR_OK;
        }
        provider->waiting = true;
        lock.unlock();
        DVR_TEST_POINT("provider: about to wait");
        provider->semaphore.wait();
        DVR_TEST_POINT("provider: woken");
        lock.lock();
        provider->waiting = false;
    }
}

void dvrcore::CancelRead(uint64_t request)
{
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        m_cancelledReads.insert(request);
        // The cancel belongs to the waits under way: even should the
        // identifier be requested again before they look, they are refused.
        WakeWaitingProviders([request](CStoredProvider& provider) {
            if (provider.request != request)
                return false;
            provider.waitCancelled = true;
            return true;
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
            // Reserved under the lock, so that the library outlives the call
            // about to start.
            if (plugin.library && plugin.info.acceptsRead && plugin.Read &&
                zq::events::Subscribed(plugin.info, in.flags, folded) && plugin.calls->Reserve())
                readers.push_back({plugin.fileName, plugin.Read, plugin.calls});
        }
    }
    DVR_TEST_POINT("read request: readers chosen");
    for (const auto& reader : readers) {
        _PIParmsIn request;
        _PIParmsOut result;
        // A length without data is no request data: a reader trusting it
        // would read through a null pointer.
        MakeReadRequest(request, result, in.data ? in.length : 0, in.data, in.request);
        StartPluginThread(reader, request, result);
    }
    m_eventTrigger.post();
    out.result = EVR_OK;
}
