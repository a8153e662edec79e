#include "events/event_router.h"

#include "buffers/provider_pacing.h"
#include "buffers/reference_counter.h"
#include "events/event_handler.h"
#include "events/live_streams.h"
#include "workers/plugin_table.h"
#include "workers/subscription.h"
#include "workers/worker_starter.h"

#include <test_points.h>

#include <cstring>

EventRouter::EventRouter(EventHandler& handler, CReferenceCounter& holds, ProviderPacing& pacing,
                         LiveStreamGate& liveStreams, PluginTable& plugins, WorkerStarter& workers)
    : m_handler(handler), m_holds(holds), m_pacing(pacing), m_liveStreams(liveStreams), m_plugins(plugins),
      m_workers(workers)
{
}

void EventRouter::PluginEvent(const _EventParmsIn& in, _EventParmsOut& out)
{
    if (in.flags == EVF_RELEASE) {
        Release(in);
        out.result = EVR_OK;
    } else if (in.source != 0) {
        out.result = Queue(in);
    } else if (in.flags == EVF_CANCEL_READ) {
        CancelRead(in.request);
        out.result = EVR_OK;
    } else {
        out.result = DispatchReadRequest(in);
    }
}

void EventRouter::Release(const _EventParmsIn& in)
{
    // Whoever claims the core's identity cannot drop the hold that keeps a
    // buffer alive while it is being delivered.
    char* buffer = static_cast<char*>(in.data);
    if (in.source != CORE_ID && m_holds.Decrement(buffer, in.source))
        m_pacing.FreePayload(buffer);
    m_handler.Wake();
}

int EventRouter::Queue(const _EventParmsIn& in)
{
    const bool live = LiveStreamGate::IsLiveStream(in);
    if (live) {
        const int admitted = m_liveStreams.Admit(in);
        if (admitted != EVR_OK)
            return admitted;
    }

    char* copy = nullptr;
    if (in.data != nullptr && in.length != 0) {
        // A negative length is no size: refuse it as a copy that failed.
        copy = in.length > 0 ? m_pacing.AllocatePayload(static_cast<size_t>(in.length)) : nullptr;
        if (copy == nullptr) {
            if (live)
                m_liveStreams.Close(in.source);
            return EVR_NO_MEMORY;
        }
        memcpy(copy, in.data, static_cast<size_t>(in.length));
    }
    _EventParmsIn record = in;
    record.data = copy;
    record.length = copy ? in.length : 0;

    if (in.request != 0) {
        const int handedOver = m_pacing.HandOver(in.request, copy);
        if (handedOver != EVR_OK) {
            m_pacing.FreePayload(copy);
            return handedOver;
        }
    }

    const int queued = m_handler.Queue(record);
    if (queued != EVR_OK) {
        if (live)
            m_liveStreams.Close(in.source);
        m_pacing.FreePayload(copy);
    }
    return queued;
}

void EventRouter::CancelRead(uint64_t request)
{
    m_pacing.Cancel(request);
    m_handler.Wake();
}

int EventRouter::DispatchReadRequest(const _EventParmsIn& in)
{
    m_pacing.Reopen(in.request);
    if (in.data != nullptr && in.length < 0)
        return EVR_NO_MEMORY;

    // Chosen, and their calls reserved, under the table lock; started after
    // it: thread creation and the plugins' code never run under a core lock.
    const std::vector<WorkerCall> readers =
        m_plugins.Readers(in.flags, zq::workers::RequestForm(in.eventId));
    DVR_TEST_POINT("read request: readers chosen");
    for (const auto& reader : readers) {
        _PIParmsIn request;
        _PIParmsOut result;
        // A length without data is no request data: a reader trusting it
        // would read through a null pointer.
        MakeReadRequest(request, result, in.data ? in.length : 0, in.data, in.request);
        m_workers.Start(reader, request, result);
    }
    m_handler.Wake();
    return EVR_OK;
}
