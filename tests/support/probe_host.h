// The test side of the probe plugins. A probe library is a thin shim whose
// entries all forward here, named by the probe's own file name, so that one
// library copied under several names gives several plugins whose behaviour
// the test sets and whose calls the test reads back.
#ifndef TESTS_SUPPORT_PROBE_HOST_H
#define TESTS_SUPPORT_PROBE_HOST_H

#include <dvrplugin.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

enum ProbeEntry { kLoad, kUnload, kOpen, kClose, kRead, kWrite, kSeek, kIoctl };

// One call the core made into a probe, as the probe saw it.
struct ProbeCall {
    uint64_t sequence = 0;  // order of all calls across all probes
    std::string plugin;
    ProbeEntry entry = kLoad;
    pthread_t thread{};
    uint32_t code = 0;       // IOCTL code
    uint8_t async = 0;       // Read and Write
    int32_t length = 0;
    const void* data = nullptr;
    std::string payload;     // copy of the bytes at data
    uint64_t source = 0, request = 0, flags = 0, eventId = 0;
    std::array<uint8_t, 168> rest{};
    uint32_t inSize = 0, inVersion = 0, outSize = 0, outVersion = 0;
};

struct ProbeBehaviour {
    uint64_t id = 0;
    std::array<uint64_t, PI_EVENT_MASKS> masks{};
    bool wantsWorker = false, acceptsRead = false, acceptsWrite = false;
    int loadResult = 0;
    int loadError = 0;
    int openResult = 0;
    uint32_t keep = 0;  // set in Write and IOCTL outputs
    // Runs inside the entry after the call was recorded; may raise events,
    // block, or change `out`.
    std::function<void(const ProbeCall& call, void* in, void* out)> hook;
};

class ProbeHost {
public:
    // Entry point of every probe entry. Unknown probes get a failing Load.
    virtual int Call(const char* plugin, ProbeEntry entry, void* in, void* out);
    virtual ~ProbeHost() = default;

    void Set(const std::string& plugin, ProbeBehaviour behaviour);
    void Reset();
    std::vector<ProbeCall> Calls() const;
    std::vector<ProbeCall> Calls(const std::string& plugin, ProbeEntry entry) const;
    // Waits up to `timeout` for pred over the recorded calls; true when it held.
    bool WaitFor(const std::function<bool(const std::vector<ProbeCall>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The event entry the core handed over in the latest Load.
    PIEntry EventEntry() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, ProbeBehaviour> m_behaviours;
    std::vector<ProbeCall> m_calls;
    uint64_t m_sequence = 0;
    PIEntry m_eventEntry = nullptr;
};

ProbeHost& Probes();

// Raises an event through the entry plugins get; returns the result code.
int RaiseEvent(_EventParmsIn event);
// A record cleared and filled with size and version, as senders build it.
_EventParmsIn MakeEvent(uint64_t source, uint64_t flags, uint64_t eventId, const void* data = nullptr,
                        int32_t length = 0, uint64_t request = 0);

#endif
