/*
 * Drives events into the core for the event tests. ProviderDriver runs a serving thread that takes
 * posted commands in order and raises each through RaiseEvent. For each ticket it records the
 * result and the highest probe-call sequence seen after the return; callers wait on the shared
 * condition variable for a ticket to be taken or returned. EventsTest writes a core.xml with
 * throttling off and starts the core with the test's system, waiting until the start broadcast has
 * passed. It also filters the probe call log and offers Drain, which waits on a control-event
 * marker until every probe has seen it.
 */
#include "support/events_fixture.h"

#include <pt_thread.h>

#include <algorithm>
#include <cstring>

namespace events_test {

_EventParmsIn Event(uint64_t source, uint64_t flags, uint64_t eventId, const char* payload, uint64_t request)
{
    // A null payload gives length 0; otherwise the length is strlen, so the terminator is not
    // sent: "kept" gives 4.
    return MakeEvent(source, flags, eventId, payload, payload ? static_cast<int32_t>(strlen(payload)) : 0, request);
}

// Hands a buffer the plugin kept back to the core with an EVF_RELEASE event whose source is the
// holder and whose data is the buffer.
int Release(uint64_t holder, const void* buffer) { return RaiseEvent(MakeEvent(holder, EVF_RELEASE, 0, buffer)); }

void ProviderDriver::Serve()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Serving is marked before the first wait, so WaitServing can tell a test that the thread
        // is running.
        m_serving = true;
    }
    m_changed.notify_all();
    const auto idle = std::chrono::seconds(30);
    for (;;) {
        Command command;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The loop ends after 30 seconds without a command, or after Finish once the queue is
            // empty; commands posted before Finish are still raised first.
            if (!m_changed.wait_for(lock, idle, [this] { return m_finished || !m_commands.empty(); }))
                return;
            if (m_commands.empty())
                return;
            command = m_commands.front();
            m_commands.pop_front();
            // The ticket is marked taken under the lock before the raise, so WaitTaken turns true
            // even while RaiseEvent is still blocked.
            m_taken.push_back(command.ticket);
        }
        m_changed.notify_all();
        // The event points at the command's own payload copy, which lives until this iteration
        // ends; an empty payload leaves the posted data and length untouched.
        if (command.withPayload) {
            command.event.data = command.payload.data();
            command.event.length = static_cast<int32_t>(command.payload.size());
        }
        const int result = RaiseEvent(command.event);
        // The largest sequence in the call log at return lets a test order this return against
        // probe calls; it stays 0 if nothing was recorded.
        uint64_t sequence = 0;
        for (const auto& call : Probes().Calls())
            sequence = std::max(sequence, call.sequence);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Results are stored only after the call returns, so Returned and WaitReturned turn
            // true only then.
            m_results[command.ticket] = result;
            m_sequences[command.ticket] = sequence;
        }
        m_changed.notify_all();
    }
}

bool ProviderDriver::WaitServing(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_serving; });
}

size_t ProviderDriver::Post(const _EventParmsIn& event, const std::string& payload)
{
    size_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tickets rise by one per Post, so each command's result and sequence have their own key.
        ticket = m_nextTicket++;
        m_commands.push_back({ticket, event, payload, !payload.empty()});
    }
    m_changed.notify_all();
    return ticket;
}

int ProviderDriver::Raise(const _EventParmsIn& event, const std::string& payload)
{
    const size_t ticket = Post(event, payload);
    // If the raise has not returned within WaitReturned's default wait, the command keeps running
    // on the serving thread and may record its result later.
    if (!WaitReturned(ticket))
        return 12345;  // no result: the call is still blocked
    return Result(ticket);
}

bool ProviderDriver::WaitTaken(size_t ticket, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::find(m_taken.begin(), m_taken.end(), ticket) != m_taken.end();
    });
}

bool ProviderDriver::Returned(size_t ticket) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.count(ticket) != 0;
}

bool ProviderDriver::WaitReturned(size_t ticket, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_results.count(ticket) != 0; });
}

int ProviderDriver::Result(size_t ticket) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_results.find(ticket);
    // The same 12345 as Raise when the ticket has no result yet.
    return it == m_results.end() ? 12345 : it->second;
}

uint64_t ProviderDriver::SequenceAtReturn(size_t ticket) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sequences.find(ticket);
    // 0 while the ticket has not returned.
    return it == m_sequences.end() ? 0 : it->second;
}

void ProviderDriver::Finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes Serve even with an empty queue, so it returns instead of waiting out its idle
        // time.
        m_finished = true;
    }
    m_changed.notify_all();
}

void EventsTest::SetUp()
{
    CoreTest::SetUp();
    // Throttling off: the scheduler raises no memory alarm and never touches
    // the throttling flag that some tests set themselves.
    staging.WriteFile("core.xml", "<?xml ?><Kelm><Memory Throttling=\"0\" /></Kelm>");
}

void EventsTest::TearDown()
{
    StopCore();
    CoreTest::TearDown();
}

void EventsTest::StartCore()
{
    Core().UseSystem(system);
    Start();
    // The scheduler broadcasts its configuration once, right after the start;
    // tests that count held buffers want it delivered and out of the way.
    EXPECT_TRUE(Probes().WaitFor([this](const std::vector<ProbeCall>& calls) {
        // Each added probe must have seen an IOCTL whose payload contains "<Memory"; with no
        // probes the wait ends at once.
        for (const auto& probe : probes) {
            const bool seen = std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
                return call.plugin == probe && call.entry == kIoctl && call.payload.find("<Memory") != std::string::npos;
            });
            if (!seen)
                return false;
        }
        return true;
    }));
    // Then waits until no buffer is held, so buffer counts in tests start from zero.
    EXPECT_TRUE(Eventually([this] { return core->HeldBuffers() == 0; }));
}

void EventsTest::StopCore()
{
    // A failed wait for worker calls is reported, but Stop still runs.
    EXPECT_TRUE(AwaitWorkers()) << "worker calls still running";
    Stop();
}

bool EventsTest::AwaitWorkers()
{
    // With no core there are no worker calls to wait for.
    return !core || Eventually([this] { return core->RunningWorkerCalls() == 0; });
}

bool EventsTest::Drain()
{
    // Every probe records the marker as its IOCTL begins; the marker's own
    // delivery may still be running when this returns.
    const std::string marker = "drain-" + std::to_string(++drains);
    // The marker's number rises with each Drain, so a marker from an earlier drain never satisfies
    // a later wait.
    if (RaiseEvent(Event(0x7E57, EVF_CONTROL, 0, marker.c_str())) != EVR_OK)
        return false;
    return Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        for (const auto& probe : probes) {
            const bool seen = std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
                return call.plugin == probe && call.entry == kIoctl && call.payload == marker;
            });
            if (!seen)
                return false;
        }
        return true;
    });
}

// rfind at position 0 is a prefix test: true only for payloads starting with "<?xml".
bool EventsTest::IsCoreDocument(const ProbeCall& call) { return call.payload.rfind("<?xml", 0) == 0; }

std::vector<ProbeCall> EventsTest::Deliveries(const std::string& plugin)
{
    std::vector<ProbeCall> deliveries;
    for (const auto& call : Probes().Calls()) {
        // Core documents and drain markers are dropped, as are worker IOCTLs below, leaving writes
        // and the other IOCTLs as deliveries.
        if (call.plugin != plugin || IsCoreDocument(call) || call.payload.rfind("drain-", 0) == 0)
            continue;
        if (call.entry == kWrite || (call.entry == kIoctl && call.code != IOCTL_WORKER))
            deliveries.push_back(call);
    }
    return deliveries;
}

std::vector<ProbeCall> EventsTest::Writes(const std::string& plugin)
{
    std::vector<ProbeCall> writes;
    for (const auto& call : Deliveries(plugin)) {
        if (call.entry == kWrite)
            writes.push_back(call);
    }
    return writes;
}

bool EventsTest::HasWrite(const std::vector<ProbeCall>& calls, const std::string& plugin, const std::string& payload)
{
    return std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
        return call.plugin == plugin && call.entry == kWrite && call.payload == payload;
    });
}

bool EventsTest::WaitForWrite(const std::string& plugin, const std::string& payload) const
{
    return Probes().WaitFor(
        [&](const std::vector<ProbeCall>& calls) { return HasWrite(calls, plugin, payload); });
}

ProbeBehaviour EventsTest::Subscriber(uint64_t id, int category)
{
    ProbeBehaviour behaviour = Probe(id);
    behaviour.acceptsWrite = true;
    // Every bit of one category's mask is set, with writes accepted; the other masks stay empty as
    // Probe left them.
    behaviour.masks[category] = ~0ULL;
    return behaviour;
}

}  // namespace events_test
