/*
 * EventHandler owns a queue that any thread feeds through Queue, and one thread that alternates
 * WaitForEvents and ProcessEvents until it pops the stop mark. Deliver chooses Write or IOCTL for
 * each plugin, calls it through diagnostics, and keeps the payload alive with reference holds: one
 * for the core during the loop, and one for each plugin that keeps it. Start must follow the
 * filling of the plugin table, whose size sets the watch's counters. Stop pushes the mark, and
 * Close discards what is left.
 */
#include "events/event_handler.h"

#include "buffers/provider_pacing.h"
#include "buffers/reference_counter.h"
#include "workers/boundary_records.h"
#include "workers/plugin_diagnostics.h"
#include "workers/plugin_table.h"
#include "workers/subscription.h"

#include <await_thread.h>
#include <test_points.h>
#include <thread_log.h>

#include <chrono>
#include <cstring>

namespace {

// FillWrite copies sizeof(in.rest) bytes of the record, starting at this offset, into the Write
// input.
const size_t kEventSpecificOffset = offsetof(_EventParmsIn, specific1);
const auto kAwakeAfterDrain = std::chrono::microseconds(5);

}  // namespace

void EventHandlerThread::execute() { m_handler.Run(); }

EventHandler::EventHandler(PluginTable& plugins, CReferenceCounter& holds, ProviderPacing& pacing,
                           zq::events::Heartbeat& heartbeat, PluginDiagnostics& diagnostics)
    : m_plugins(plugins), m_holds(holds), m_pacing(pacing), m_heartbeat(heartbeat), m_diagnostics(diagnostics)
{
}

EventHandler::~EventHandler() = default;

void EventHandler::Run()
{
    zq::LogPromptlyFromThisThread();
    // ProcessEvents returns false when the queue runs dry, which sends the thread back to waiting.
    // It returns true only at the mark.
    do
        WaitForEvents();
    while (!ProcessEvents());
}

int EventHandler::Queue(const _EventParmsIn& record)
{
    const int queued = m_events.Push(record);
    // Only a push that succeeded needs to wake the thread.
    if (queued == EVR_OK)
        m_trigger.post();
    return queued;
}

void EventHandler::WaitForEvents()
{
    // In a steady stream the next event is on its way when the queue runs
    // dry: the handler looks for it awake for a moment before it sleeps.
    // Events that come further apart are slept for at once.
    using Clock = std::chrono::steady_clock;
    const zq::events::Heartbeat::Waiting waiting(m_heartbeat);
    const auto start = Clock::now();
    m_trigger.wait_spinning(m_streaming ? kAwakeAfterDrain : std::chrono::microseconds::zero());
    // Example: if the wait returned within 5 µs, the next wait spins for 5 µs first. If it took
    // longer, the next wait sleeps at once.
    m_streaming = Clock::now() - start < kAwakeAfterDrain;
}

void EventHandler::Start()
{
    // The counters are sized once, before the thread can call Called with a plugin index.
    m_watch.Reset(m_plugins.Records().size());
    auto thread = std::make_unique<EventHandlerThread>(*this);
    thread->start();
    m_thread = std::move(thread);
}

void EventHandler::Stop()
{
    // Calling Stop without Start, or a second time, does nothing.
    if (!m_thread)
        return;
    // The thread delivers every event ahead of the mark and then leaves Run, so events queued
    // after the mark stay for Close.
    m_events.PushMark();
    m_trigger.post();
    DVR_TEST_POINT("event handler: stop requested");
    zq::AwaitFinished(*m_thread, "event handler");
    m_thread.reset();
}

void EventHandler::Close()
{
    // Closing first means no push can land after the drain loop below.
    m_events.Close();
    _EventParmsIn undelivered;
    size_t discarded = 0;
    for (auto popped = m_events.Pop(undelivered); popped != zq::events::EventQueue::Popped::Nothing;
         popped = m_events.Pop(undelivered)) {
        if (popped == zq::events::EventQueue::Popped::Event) {
            // The queue owns only the records, so each undelivered payload is freed here. A popped
            // mark is neither freed nor counted.
            m_pacing.FreePayload(static_cast<char*>(undelivered.data));
            ++discarded;
        }
    }
    m_trigger.reset();
    m_diagnostics.Discarded(discarded);
}

bool EventHandler::ProcessEvents()
{
    using Popped = zq::events::EventQueue::Popped;
    _EventParmsIn event;
    int64_t queuedAt = 0;
    for (;;) {
        // Every popped event is delivered before the next pop, which keeps queue order.
        switch (m_events.Pop(event, &queuedAt)) {
        case Popped::Event:
            m_watch.Delivering(queuedAt);
            Deliver(event);
            break;
        case Popped::Mark:
            m_watch.Idle();
            return true;
        case Popped::Nothing:
            m_watch.Idle();
            return false;
        }
    }
}

namespace {

void FillWrite(_PIWriteIn& in, _PIWriteOut& out, const _EventParmsIn& event)
{
    in = zq::MakeRecord<_PIWriteIn>();
    out = zq::MakeRecord<_PIWriteOut>();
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
    in = zq::MakeRecord<_PIIoctlIn>();
    out = zq::MakeRecord<_PIIoctlOut>();
    in.code = code;
    // The out block carries only the header size, unlike the in block.
    in.block.size = sizeof(_PIBlock);
    in.block.version = 1;
    in.block.length = event.length;
    in.block.data = event.data;
    out.code = code;
    out.block.size = sizeof(_PIHeader);
    out.block.version = 1;
}

}  // namespace

void EventHandler::Deliver(const _EventParmsIn& event)
{
    char* buffer = static_cast<char*>(event.data);
    const uint64_t folded = zq::workers::QueuedForm(event.eventId);
    // The core's own hold: releases that plugins raise during the delivery
    // cannot free the buffer under the plugins still to be called.
    m_holds.Increment(buffer, CORE_ID);
    m_heartbeat.Delivering();

    // The table does not change while the handler runs: it is filled before
    // the handler starts and sorted after it stopped.
    const std::vector<PLUGININFO>& plugins = m_plugins.Records();
    for (size_t i = 0; i < plugins.size(); ++i) {
        const PLUGININFO& plugin = plugins[i];
        // A plugin without a loaded library is skipped.
        if (!plugin.library)
            continue;
        uint32_t code = 0;
        // Example: for a broadcast from plugin 7, every other plugin gets IOCTL_BROADCAST. Plugin
        // 7 gets IOCTL_CONTROL if EVF_CONTROL is set, and otherwise goes to the Write test.
        if ((event.flags & EVF_BROADCAST) && plugin.info.id != event.source)
            code = IOCTL_BROADCAST;
        else if (event.flags & EVF_CONTROL)
            code = IOCTL_CONTROL;

        PIEntry entry = code ? plugin.IOCTL : plugin.Write;
        // Only Write calls depend on acceptsWrite and the subscription. IOCTL calls go to every
        // plugin with an entry.
        if (!code && !(plugin.info.acceptsWrite && zq::workers::Subscribed(plugin.info, event.flags, folded)))
            continue;
        if (!entry)
            continue;  // a missing entry means the plugin takes no part in this call

        const unsigned long holder = plugin.info.id;
        // The plugin's hold is taken before the call, so a release it raises during the call finds
        // a hold to drop.
        m_holds.Increment(buffer, holder);
        const int64_t calledAt = zq::events::CoarseMilliseconds();
        // A call that threw keeps nothing.
        uint32_t keep = 0;
        const zq::EntryCall call{plugin.fileName.c_str(), code ? PI_ENTRY_IOCTL : PI_ENTRY_WRITE, false};
        const zq::events::Heartbeat::Call beat(m_heartbeat, plugin.fileName, call.entry);
        if (code) {
            _PIIoctlIn in;
            _PIIoctlOut out;
            FillIoctl(in, out, code, event);
            if (m_diagnostics.Call(call, entry, &in, &out))
                keep = out.keep;
        } else {
            _PIWriteIn in;
            _PIWriteOut out;
            FillWrite(in, out, event);
            if (m_diagnostics.Call(call, entry, &in, &out))
                keep = out.keep;
        }
        // The clock is coarse, so calls shorter than its tick count as 0 ms.
        const int64_t took = zq::events::CoarseMilliseconds() - calledAt;
        m_watch.Called(i, took);
        if (took >= PluginDiagnostics::kSlowCallMs)
            m_diagnostics.SlowCall(call, took);
        // A plugin that asked to keep the buffer holds it until it raises its own release.
        if (!keep)
            m_holds.Decrement(buffer, holder);
    }

    // The buffer is freed here only when no plugin kept it. Otherwise the last release through the
    // router frees it.
    if (m_holds.Decrement(buffer, CORE_ID))
        m_pacing.FreePayload(buffer);
}
