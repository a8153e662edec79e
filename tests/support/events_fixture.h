// What the event tests share: a core on a still clock with throttling off,
// probes added by name, a drain marker, a bounded latch, and a driver that
// raises events on a provider's own thread inside its Read call.
#ifndef TESTS_SUPPORT_EVENTS_FIXTURE_H
#define TESTS_SUPPORT_EVENTS_FIXTURE_H

#include "scheduler/system_services.h"
#include "support/core_fixture.h"
#include "support/core_test_helpers.h"
#include "support/eventually.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace events_test {

const auto kPatience = std::chrono::seconds(10);

// The scheduler samples nothing and sees no clock jump on this host, so the
// only event it raises is its configuration broadcast.
class StillSystem : public SystemServices {
public:
    time_t Now() override { return 1700000000; }
    bool AllocatedBytes(size_t&) override { return false; }
};

// A one-shot latch with bounded waits.
using coretest::Gate;

// An event from `source` whose payload is the text (without its zero byte);
// none for null. The record points at the text, which must outlive the call.
_EventParmsIn Event(uint64_t source, uint64_t flags, uint64_t eventId, const char* payload = nullptr,
                    uint64_t request = 0);
// A release of `buffer` by `holder`.
int Release(uint64_t holder, const void* buffer);

// Raises events on the thread of a provider, inside its Read call: Serve()
// runs in the Read hook, the test hands it events one at a time.
class ProviderDriver {
public:
    // Hook side: raises what the test posts until Finish() (or until nothing
    // came for a long while).
    void Serve();
    bool WaitServing(std::chrono::milliseconds timeout = kPatience) const;

    // Test side. Post returns a ticket at once; Raise waits for the result.
    size_t Post(const _EventParmsIn& event, const std::string& payload = "");
    int Raise(const _EventParmsIn& event, const std::string& payload = "");
    // The provider thread has taken the event and is inside the core with it.
    bool WaitTaken(size_t ticket, std::chrono::milliseconds timeout = kPatience) const;
    bool Returned(size_t ticket) const;
    bool WaitReturned(size_t ticket, std::chrono::milliseconds timeout = kPatience) const;
    int Result(size_t ticket) const;
    // The sequence number of the latest probe call when the event call returned.
    uint64_t SequenceAtReturn(size_t ticket) const;
    void Finish();

private:
    struct Command {
        size_t ticket;
        _EventParmsIn event;
        std::string payload;
        bool withPayload;
    };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Command> m_commands;
    std::map<size_t, int> m_results;
    std::map<size_t, uint64_t> m_sequences;
    std::vector<size_t> m_taken;
    size_t m_nextTicket = 1;
    bool m_serving = false;
    bool m_finished = false;
};

class EventsTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the core and waits until the scheduler's configuration broadcast
    // has been delivered.
    void StartCore();
    // Lets running worker calls end first: they use the core until they do.
    void StopCore();
    bool AwaitWorkers();
    // A control event reaches every plugin in queue order: once every added
    // probe has seen it, everything queued before it has been delivered.
    bool Drain();

    // Deliveries to plugin (Write, IOCTL 2 and 3), the core's XML documents
    // left out.
    static std::vector<ProbeCall> Deliveries(const std::string& plugin);
    static std::vector<ProbeCall> Writes(const std::string& plugin);
    static bool IsCoreDocument(const ProbeCall& call);
    static bool HasWrite(const std::vector<ProbeCall>& calls, const std::string& plugin, const std::string& payload);
    bool WaitForWrite(const std::string& plugin, const std::string& payload) const;

    // A plugin taking Write deliveries of `category` for every identifier.
    static ProbeBehaviour Subscriber(uint64_t id, int category);

    StillSystem system;
    int drains = 0;
};

}  // namespace events_test

#endif
