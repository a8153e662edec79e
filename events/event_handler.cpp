#include "events/event_handler.h"

#include "core/await_thread.h"
#include "core/boundary_records.h"
#include "core/dvrcore.h"
#include "events/subscription.h"

#include <chrono>
#include <cstring>

namespace {

const size_t kEventSpecificOffset = offsetof(_EventParmsIn, specific1);
const auto kAwakeAfterDrain = std::chrono::microseconds(5);

}  // namespace

void EventHandlerThread::execute()
{
    while (!get_signaled()) {
        m_core->WaitForEvents();
        m_core->ProcessEvents();
    }
}

void dvrcore::WaitForEvents()
{
    // In a steady stream the next event is on its way when the queue runs
    // dry: the handler looks for it awake for a moment before it sleeps.
    // Events that come further apart are slept for at once.
    using Clock = std::chrono::steady_clock;
    const zq::core::Heartbeat::Waiting waiting(m_heartbeat);
    const auto start = Clock::now();
    m_eventTrigger.wait_spinning(m_eventsStreaming ? kAwakeAfterDrain : std::chrono::microseconds::zero());
    m_eventsStreaming = Clock::now() - start < kAwakeAfterDrain;
}

bool dvrcore::InitEventHandler()
{
    {
        std::lock_guard<std::mutex> lock(m_providerLock);
        m_deliveryStopped = false;
    }
    m_eventHandler = new EventHandlerThread(this);
    m_eventHandler->start();
    return true;
}

bool dvrcore::CleanupEventHandler()
{
    if (m_eventHandler == nullptr)
        return true;
    m_eventHandler->signal();
    m_eventTrigger.post();
    zq::core::AwaitFinished(*m_eventHandler, "event handler");
    delete m_eventHandler;
    m_eventHandler = nullptr;
    std::lock_guard<std::mutex> lock(m_providerLock);
    m_deliveryStopped = true;
    WakeProviders([](const CStoredProvider& provider) { return provider.waiting; });
    return true;
}

void dvrcore::ProcessEvents()
{
    // The stop request is looked at between events, so that a steady stream
    // of new events cannot hold a stop back; what is left is freed by Stop().
    _EventParmsIn event;
    while (!(m_eventHandler && m_eventHandler->get_signaled()) && m_events.Pop(event))
        Deliver(event);
}

namespace {

void FillWrite(_PIWriteIn& in, _PIWriteOut& out, const _EventParmsIn& event)
{
    in = zq::core::MakeRecord<_PIWriteIn>();
    out = zq::core::MakeRecord<_PIWriteOut>();
    in.length = event.length;
    in.data = event.data;
    in.source = event.source;
    in.request = event.request;
    in.flags = event.flags;
    in.eventId = event.eventId;
    memcpy(in.rest, reinterpret_cast<const char*>(&event) + kEventSpecificOffset, sizeof(in.rest));
}

void FillIoctl(_PIIoctlIn& in, _PIIoctlOut& out, uint32_t code, const _EventParmsIn& event)
{
    in = zq::core::MakeRecord<_PIIoctlIn>();
    out = zq::core::MakeRecord<_PIIoctlOut>();
    in.code = code;
    in.block.size = sizeof(_PIBlock);
    in.block.version = 1;
    in.block.length = event.length;
    in.block.data = event.data;
    out.code = code;
    out.block.size = sizeof(_PIHeader);
    out.block.version = 1;
}

}  // namespace

void dvrcore::Deliver(const _EventParmsIn& event)
{
    char* buffer = static_cast<char*>(event.data);
    const uint64_t folded = zq::events::QueuedForm(event.eventId);
    // The core's own hold: releases that plugins raise during the delivery
    // cannot free the buffer under the plugins still to be called.
    m_refCounter.Increment(buffer, CORE_ID);
    m_heartbeat.Delivering();

    // The table does not change while the handler runs: it is filled before
    // the handler starts and sorted after it stopped.
    for (size_t i = 0; i < m_plugins.size(); ++i) {
        const PLUGININFO& plugin = m_plugins[i];
        if (!plugin.library)
            continue;
        uint32_t code = 0;
        if ((event.flags & EVF_BROADCAST) && plugin.info.id != event.source)
            code = IOCTL_BROADCAST;
        else if (event.flags & EVF_CONTROL)
            code = IOCTL_CONTROL;

        PIEntry entry = code ? plugin.IOCTL : plugin.Write;
        if (!code && !(plugin.info.acceptsWrite && zq::events::Subscribed(plugin.info, event.flags, folded)))
            continue;
        if (!entry)
            continue;  // a missing entry means the plugin takes no part in this call

        const unsigned long holder = plugin.info.id;
        m_refCounter.Increment(buffer, holder);
        uint32_t keep = 0;
        const zq::core::Heartbeat::Call call(m_heartbeat, plugin.fileName, code ? "IOCTL" : "Write");
        if (code) {
            _PIIoctlIn in;
            _PIIoctlOut out;
            FillIoctl(in, out, code, event);
            entry(&in, &out);
            keep = out.keep;
        } else {
            _PIWriteIn in;
            _PIWriteOut out;
            FillWrite(in, out, event);
            entry(&in, &out);
            keep = out.keep;
        }
        if (!keep)
            m_refCounter.Decrement(buffer, holder);
    }

    if (m_refCounter.Decrement(buffer, CORE_ID))
        FreePayload(buffer);
}
