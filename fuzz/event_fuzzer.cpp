// Fuzzes the event entry of a running core. Each input is a script: raw and
// shaped 224-byte records with payloads from the input, releases of
// delivered and of arbitrary pointers, cancels and read requests, and what
// the three probe plugins do with what they get (keep or not, and how many
// payload events their Read raises for a request). After each input every
// request is cancelled and every kept buffer given back; then the core must
// hold, queue and run nothing, and every result must have been a known one.
#include "core/dvrcore.h"
#include "scheduler/system_services.h"
#include "support/probe_host.h"
#include "threads/thread_log.h"
#include "working_directory.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <dlfcn.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const size_t kMaxPayload = 512;
const size_t kMaxOperations = 64;
const size_t kRememberedDeliveries = 64;
// A fresh core now and then: it keeps per-source and per-request state that
// inputs with ever new identifiers would grow without end.
const unsigned kInputsPerCore = 2000;

struct ProbePlugin {
    const char* name;
    uint64_t id;
};
const std::array<ProbePlugin, 3> kProbes = {{{"a.so", 0x10}, {"b.so", 0x11}, {"reader.so", 0x12}}};

enum KeepMode : uint8_t { kKeepNone, kKeepAll, kKeepOdd, kKeepModes };

class StillSystem : public SystemServices {
public:
    time_t Now() override { return 1700000000; }
    bool AllocatedBytes(size_t&) override { return false; }
};

// What the probes do and what they were handed; shared with the core's
// threads, so every field is behind the mutex.
struct Script {
    std::mutex mutex;
    std::array<KeepMode, kProbes.size()> keep{};
    unsigned readEvents = 0;
    std::vector<std::pair<uint64_t, void*>> kept;  // holder, buffer
    std::vector<void*> delivered;                  // the latest deliveries
    uint64_t keptCount = 0;
    std::set<std::string> drained;
    std::string marker;
    size_t configBroadcasts = 0;
};

Script g_script;
StillSystem g_system;
dvrcore* g_core = nullptr;
std::string g_dir;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "event fuzzer: %s\n", what);
    std::abort();
}

// Polls much faster than the tests' Eventually: it runs several times for
// every input.
bool Eventually(bool (*pred)())
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

int Raise(const _EventParmsIn& event)
{
    const int result = RaiseEvent(event);
    switch (result) {
    case EVR_OK:
    case EVR_REFUSED:
    case EVR_NO_KEY_FRAME:
    case EVR_STREAM_OVERRUN:
    case EVR_THROTTLED:
    case EVR_NO_MEMORY:
        return result;
    default:
        Fail("the event entry gave an unknown result");
    }
}

// The hook of every probe: notes deliveries, keeps what the script says,
// raises payload events from Read, and notes drain markers.
void Hook(size_t probe, const ProbeCall& call, void* out)
{
    const bool delivery = call.entry == kWrite || (call.entry == kIoctl && call.code != IOCTL_WORKER);
    if (call.entry == kRead && call.request != 0) {
        unsigned events = 0;
        {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            events = g_script.readEvents;
        }
        const char payload[] = "read payload";
        for (unsigned n = 0; n < events; ++n)
            Raise(MakeEvent(kProbes[probe].id, EVF_CATEGORY_1, n, payload, sizeof(payload), call.request));
        return;
    }
    if (!delivery)
        return;
    std::lock_guard<std::mutex> lock(g_script.mutex);
    if (call.entry == kIoctl && call.payload == g_script.marker)
        g_script.drained.insert(call.plugin);
    if (call.entry == kIoctl && call.payload.find("<Memory") != std::string::npos)
        ++g_script.configBroadcasts;
    if (call.data == nullptr)
        return;
    void* data = const_cast<void*>(call.data);
    if (g_script.delivered.size() == kRememberedDeliveries)
        g_script.delivered.erase(g_script.delivered.begin());
    g_script.delivered.push_back(data);
    const KeepMode mode = g_script.keep[probe];
    const bool keep = mode == kKeepAll || (mode == kKeepOdd && ++g_script.keptCount % 2 == 1);
    if (!keep)
        return;
    if (call.entry == kWrite)
        static_cast<_PIWriteOut*>(out)->keep = 1;
    else
        static_cast<_PIIoctlOut*>(out)->keep = 1;
    g_script.kept.emplace_back(kProbes[probe].id, data);
}

void SetBehaviours()
{
    for (size_t n = 0; n < kProbes.size(); ++n) {
        ProbeBehaviour behaviour;
        behaviour.id = kProbes[n].id;
        behaviour.acceptsWrite = true;
        behaviour.acceptsRead = n == 2;
        // Every category for a.so, some for b.so, category 2 for the reader.
        for (int k = 0; k < PI_EVENT_MASKS; ++k)
            behaviour.masks[k] = n == 0 ? ~0ULL : n == 1 && k % 2 ? 0xFFFFFFULL : 0;
        if (n == 2)
            behaviour.masks[2] = ~0ULL;
        behaviour.hook = [n](const ProbeCall& call, void*, void* out) { Hook(n, call, out); };
        Probes().Set(kProbes[n].name, behaviour);
    }
}

void StartCore()
{
    g_core = new dvrcore(wxFileName(wxString(g_dir) + "/varidaroza"));
    g_core->UseSystem(g_system);
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        g_script.configBroadcasts = 0;
    }
    if (!g_core->Start())
        Fail("the core did not start");
    // The scheduler raises its configuration broadcast once, whenever it
    // gets to it; an input must not take it for one of its own events.
    if (!Eventually([] {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            return g_script.configBroadcasts == kProbes.size();
        }))
        Fail("the configuration broadcast never arrived");
}

void StopCore()
{
    g_core->Stop();
    delete g_core;
    g_core = nullptr;
}

// A control event with a payload reaches every probe in queue order.
void Drain()
{
    static unsigned drains = 0;
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        g_script.marker = "drain-" + std::to_string(++drains);
        g_script.drained.clear();
    }
    const std::string marker = "drain-" + std::to_string(drains);
    if (Raise(MakeEvent(0x7E57, EVF_CONTROL, 0, marker.data(), static_cast<int32_t>(marker.size()))) != EVR_OK)
        Fail("the drain marker was refused");
    if (!Eventually([] {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            return g_script.drained.size() == kProbes.size();
        }))
        Fail("events stopped being delivered");
}

void ReleaseKept()
{
    std::vector<std::pair<uint64_t, void*>> kept;
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        kept.swap(g_script.kept);
    }
    for (const auto& hold : kept)
        Raise(MakeEvent(hold.first, EVF_RELEASE, 0, hold.second));
}

void CleanUp(const std::set<uint64_t>& requests)
{
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        g_script.keep.fill(kKeepNone);
        g_script.readEvents = 0;
    }
    // Cancels wake providers waiting to hand over; freeing what was kept
    // wakes those that were not waiting yet.
    for (uint64_t request : requests)
        Raise(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, request));
    ReleaseKept();
    if (!Eventually([] { return g_core->RunningWorkerCalls() == 0; }))
        Fail("a provider was left waiting");
    Drain();
    ReleaseKept();
    if (!Eventually([] { return g_core->HeldBuffers() == 0; }))
        Fail("buffers are still held after every holder released them");
    if (!Eventually([] { return g_core->ProviderCount() == 0; }))
        Fail("a provider registration outlived its thread");
    if (g_core->QueuedEvents() != 0)
        Fail("events are still queued after the drain");
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        g_script.delivered.clear();
    }
    // The probe host notes every call; only this input's are of any use.
    Probes().Reset();
    SetBehaviours();
}

uint64_t PickSource(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        return 0;
    case 1:
        return CORE_ID;
    case 2:
        return kProbes[input.ConsumeIntegralInRange<size_t>(0, kProbes.size() - 1)].id;
    case 3:
        return input.ConsumeIntegralInRange<uint64_t>(1, 8);
    default:
        return input.ConsumeIntegral<uint64_t>();
    }
}

// Any record: every byte from the input, the payload too. The only rule
// kept is the one a plugin must keep: `length` never goes beyond the buffer.
void RaiseRecord(FuzzedDataProvider& input, bool shaped, std::set<uint64_t>& requests)
{
    _EventParmsIn record{};
    const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof(record));
    if (!bytes.empty())
        memcpy(&record, bytes.data(), bytes.size());
    if (shaped) {
        const uint64_t flags[] = {EVF_CATEGORY_0, EVF_CATEGORY_1, EVF_CATEGORY_2, EVF_BROADCAST, EVF_CONTROL,
                                  EVF_RELEASE,    EVF_CANCEL_READ, EVF_CATEGORY_8};
        record.source = PickSource(input);
        record.flags = input.PickValueInArray(flags) | (input.ConsumeBool() ? record.flags & 0xFFF : 0);
        record.request = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint64_t>(1, 4) : 0;
        record.eventId = input.ConsumeBool() ? EVENT_ID_LIVE_STREAM | (record.eventId & 0xFF) : record.eventId & 0xFFFF;
        record.keyFrame = input.ConsumeBool();
    }
    std::vector<char> payload = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<size_t>(0, kMaxPayload));
    payload.push_back('\0');  // never empty, so data points somewhere
    if (input.ConsumeBool()) {
        record.data = payload.data();
        record.length = std::min(record.length, static_cast<int32_t>(payload.size()));
    } else {
        record.data = nullptr;
    }
    if (record.source == 0 && record.request != 0)
        requests.insert(record.request);
    Raise(record);
}

void ReleasePointer(FuzzedDataProvider& input)
{
    void* pointer = nullptr;
    if (input.ConsumeBool()) {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        if (!g_script.delivered.empty())
            pointer = g_script.delivered[input.ConsumeIntegralInRange<size_t>(0, g_script.delivered.size() - 1)];
    } else {
        pointer = reinterpret_cast<void*>(input.ConsumeIntegral<uintptr_t>());
    }
    Raise(MakeEvent(PickSource(input), EVF_RELEASE, 0, pointer));
}

void RunScript(FuzzedDataProvider& input)
{
    std::set<uint64_t> requests;
    for (size_t n = 0; n < kMaxOperations && input.remaining_bytes() > 0; ++n) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            RaiseRecord(input, false, requests);
            break;
        case 1:
            RaiseRecord(input, true, requests);
            break;
        case 2:
            ReleasePointer(input);
            break;
        case 3: {
            const uint64_t request = input.ConsumeIntegralInRange<uint64_t>(1, 4);
            Raise(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, request));
            break;
        }
        case 4: {
            const uint64_t request = input.ConsumeIntegralInRange<uint64_t>(1, 4);
            requests.insert(request);
            Raise(MakeEvent(0, EVF_CATEGORY_2, input.ConsumeIntegral<uint8_t>(), nullptr, 0, request));
            break;
        }
        default: {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            g_script.keep[input.ConsumeIntegralInRange<size_t>(0, kProbes.size() - 1)] =
                static_cast<KeepMode>(input.ConsumeIntegralInRange<int>(0, kKeepModes - 1));
            g_script.readEvents = input.ConsumeIntegralInRange<unsigned>(0, 3);
            break;
        }
        }
    }
    CleanUp(requests);
}

void RemoveStage()
{
    if (g_core)
        StopCore();
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static wxInitializer framework;
    char dir[] = "/tmp/dvr-event-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        Fail("no staging directory");
    g_dir = dir;
    fs::create_directories(g_dir + "/plugins");
    for (const auto& probe : kProbes) {
        const std::string path = g_dir + "/plugins/" + probe.name;
        fs::copy_file(PROBE_LIBRARY, path);
        // libFuzzer keeps the coverage counters of every instrumented
        // library it has seen: a probe unloaded by a core's stop must stay
        // mapped.
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE))
            Fail("a probe library does not load");
    }
    // The memory watch off: the scheduler raises nothing but its broadcast.
    FILE* config = std::fopen((g_dir + "/core.xml").c_str(), "w");
    std::fputs("<Kelm><Memory Throttling=\"0\" /></Kelm>", config);
    std::fclose(config);
    EnterWorkingDirectory(argc, argv, g_dir);
    wxLog::EnableLogging(false);
    SetBehaviours();
    // The framework frees each thread's log bookkeeping through a key it
    // deletes at exit, in the reverse order of first use. Used here first,
    // the key outlives the stage's exit handler and the core threads it ends.
    std::thread([] { zq::LogPromptlyFromThisThread(); }).join();
    std::atexit(&RemoveStage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static unsigned inputs = 0;
    if (inputs++ % kInputsPerCore == 0) {
        if (g_core)
            StopCore();
        StartCore();
    }
    FuzzedDataProvider input(data, size);
    RunScript(input);
    return 0;
}
