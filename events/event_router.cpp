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

namespace {

// Size and version of both records as the boundary fixes them.
bool BoundaryRecords(const _EventParmsIn& in, const _EventParmsOut& out)
{
    return in.size == sizeof(_EventParmsIn) && in.version == 1 && out.size == sizeof(_EventParmsOut) &&
           out.version == 1;
}

// Every flag, identifier and request that can make an event odd, in one
// test for the path that passes.
bool MaybeOdd(const _EventParmsIn& in)
{
    return (in.flags & (EVF_RELEASE | EVF_CANCEL_READ)) || in.eventId == 0 || (in.source == 0 && in.request == 0);
}

zq::Refusal LiveStreamRefusal(int admitted)
{
    switch (admitted) {
    case EVR_NO_KEY_FRAME: return zq::Refusal::kNoKeyFrame;
    case EVR_STREAM_OVERRUN: return zq::Refusal::kStreamOverrun;
    default: return zq::Refusal::kThrottled;
    }
}

zq::Refusal PacingRefusal(ProviderPacing::Paced paced)
{
    switch (paced) {
    case ProviderPacing::Paced::kNotAProvider: return zq::Refusal::kNotAProvider;
    case ProviderPacing::Paced::kCancelled: return zq::Refusal::kRequestCancelled;
    default: return zq::Refusal::kCoreStopping;
    }
}

}  // namespace

EventRouter::EventRouter(EventHandler& handler, CReferenceCounter& holds, ProviderPacing& pacing,
                         LiveStreamGate& liveStreams, PluginTable& plugins, WorkerStarter& workers,
                         PluginDiagnostics& diagnostics)
    : m_handler(handler), m_holds(holds), m_pacing(pacing), m_liveStreams(liveStreams), m_plugins(plugins),
      m_workers(workers), m_diagnostics(diagnostics)
{
}

void EventRouter::PluginEvent(const _EventParmsIn& in, _EventParmsOut& out)
{
    if (__builtin_expect(!BoundaryRecords(in, out), 0))
        m_diagnostics.BadRecords(in, out);
    if (in.flags == EVF_RELEASE) {
        Release(in);
        out.result = EVR_OK;
        return;
    }
    if (__builtin_expect(MaybeOdd(in), 0))
        LookAtOddEvent(in);
    if (in.source != 0) {
        zq::Refusal why = zq::Refusal::kCoreStopping;
        out.result = Queue(in, why);
        if (__builtin_expect(out.result != EVR_OK, 0))
            m_diagnostics.Refused(in, why);
    } else if (in.flags == EVF_CANCEL_READ) {
        CancelRead(in.request);
        out.result = EVR_OK;
    } else {
        out.result = DispatchReadRequest(in);
        if (out.result != EVR_OK)
            m_diagnostics.Refused(in, zq::Refusal::kNoMemory);
    }
}

void EventRouter::LookAtOddEvent(const _EventParmsIn& in)
{
    const bool cancel = in.source == 0 && in.flags == EVF_CANCEL_READ;
    if ((in.flags & (EVF_RELEASE | EVF_CANCEL_READ)) && !cancel)
        m_diagnostics.InexactFlags(in);
    if (cancel)
        return;  // a cancel has no identifier, and its number is checked by nobody
    if (in.eventId == 0)
        m_diagnostics.ZeroEventId(in);
    if (in.source == 0 && in.request == 0)
        m_diagnostics.RequestWithoutNumber(in);
}

void EventRouter::Release(const _EventParmsIn& in)
{
    // Whoever claims the core's identity cannot drop the hold that keeps a
    // buffer alive while it is being delivered.
    char* buffer = static_cast<char*>(in.data);
    if (in.source == CORE_ID) {
        m_diagnostics.ReleaseUnderCoreId(in);
    } else {
        switch (m_holds.Release(buffer, in.source)) {
        case CReferenceCounter::Released::kLastHold:
            m_pacing.FreePayload(buffer);
            m_diagnostics.Released(in);
            break;
        case CReferenceCounter::Released::kOthersHold:
            m_diagnostics.Released(in);
            break;
        case CReferenceCounter::Released::kNotHeld:
            m_diagnostics.ReleaseNotHeld(in);
            break;
        }
    }
    m_handler.Wake();
}

int EventRouter::Queue(const _EventParmsIn& in, zq::Refusal& why)
{
    const bool live = LiveStreamGate::IsLiveStream(in);
    if (live) {
        const int admitted = m_liveStreams.Admit(in);
        if (admitted != EVR_OK) {
            why = LiveStreamRefusal(admitted);
            return admitted;
        }
    }

    char* copy = nullptr;
    if (in.data != nullptr && in.length != 0) {
        // A negative length is no size: refuse it as a copy that failed.
        copy = in.length > 0 ? m_pacing.AllocatePayload(static_cast<size_t>(in.length)) : nullptr;
        if (copy == nullptr) {
            if (live)
                m_liveStreams.Close(in.source);
            why = zq::Refusal::kNoMemory;
            return EVR_NO_MEMORY;
        }
        memcpy(copy, in.data, static_cast<size_t>(in.length));
    }
    _EventParmsIn record = in;
    record.data = copy;
    record.length = copy ? in.length : 0;

    if (in.request != 0) {
        const ProviderPacing::Paced paced = m_pacing.HandOver(in.request, copy);
        if (paced != ProviderPacing::Paced::kHandedOver) {
            m_pacing.FreePayload(copy);
            why = PacingRefusal(paced);
            return EVR_REFUSED;
        }
    }

    const int queued = m_handler.Queue(record);
    if (queued != EVR_OK) {
        if (live)
            m_liveStreams.Close(in.source);
        m_pacing.FreePayload(copy);
        why = queued == EVR_NO_MEMORY ? zq::Refusal::kNoMemory : zq::Refusal::kCoreStopping;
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
