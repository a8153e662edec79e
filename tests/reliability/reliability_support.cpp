/*
 * Implements the helpers the reliability tests share: thread counts read from /proc/self/task, a
 * mutex-guarded global allocator for payload copies, and the ReliabilityTest fixture. The
 * allocator notes each block it hands out and can return nullptr on a fixed period; StillAllocated
 * later asks the address sanitizer which noted blocks are still live. SetUp clears that global
 * state and writes a core configuration with memory throttling off. StartCore installs the still
 * host and the noting allocator, then waits for the first IOCTL document to reach every probe.
 * Drain uses a numbered control marker in the same way to learn that all earlier events were
 * delivered.
 */
#include "reliability_support.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand: GCC ships no header for the allocator interface.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace reliability {

size_t ThreadCount()
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
        ++count;
    return count;
}

size_t BaselineThreadCount()
{
    std::thread([] {}).join();
    return ThreadCount();
}

namespace copies {
namespace {

std::mutex g_mutex;
std::vector<uintptr_t> g_made;  // inverted addresses
size_t g_failed = 0;
unsigned g_failEvery = 0;
unsigned g_calls = 0;

}  // namespace

void* Allocate(size_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // With g_failEvery at 53, calls 53, 106 and so on return nullptr without reaching malloc; they
    // count in g_failed but never in g_made.
    if (g_failEvery != 0 && ++g_calls % g_failEvery == 0) {
        ++g_failed;
        return nullptr;
    }
    void* copy = malloc(size);
    // Only blocks malloc actually gave are noted; a nullptr from malloc is returned and counted
    // nowhere.
    if (copy != nullptr)
        g_made.push_back(~reinterpret_cast<uintptr_t>(copy));
    return copy;
}

void FailEvery(unsigned n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failEvery = n;
    // Resetting the counter starts the period at this call, so the nth allocation after it is the
    // first to fail.
    g_calls = 0;
}

void Forget()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_made.clear();
    g_failed = 0;
    g_failEvery = 0;
    g_calls = 0;
}

size_t Made()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_made.size();
}

size_t Failed()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_failed;
}

bool CanTell()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

std::vector<const void*> StillAllocated()
{
    std::vector<const void*> live;
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine instead of coming back
    // at once, so an address noted here is not some later block's.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uintptr_t inverted : g_made) {
        const void* copy = reinterpret_cast<const void*>(~inverted);
        // The sanitizer's ownership query is nonzero only for a block its allocator handed out and
        // that has not yet been freed.
        if (__sanitizer_get_ownership(copy))
            live.push_back(copy);
    }
#endif
    return live;
}

}  // namespace copies

void ReliabilityTest::SetUp()
{
    CoreTest::SetUp();
    // The allocator's state outlives a test, so each test drops the notes and failure period left
    // by the one before.
    copies::Forget();
    staging.WriteFile("core.xml", "<?xml ?><Kelm><Memory Throttling=\"0\" /></Kelm>");
}

void ReliabilityTest::TearDown()
{
    // Worker calls use the core until they return.
    EXPECT_TRUE(!core || Eventually([this] { return core->RunningWorkerCalls() == 0; }));
    CoreTest::TearDown();
}

void ReliabilityTest::StartCore()
{
    Core().UseSystem(system);
    // Installed before Start, so that copies made from the very first event on are noted and can
    // be checked at the end.
    Core().UsePayloadHeap(&copies::Allocate, &free);
    Start();
    EXPECT_TRUE(Probes().WaitFor(
        [this](const std::vector<ProbeCall>& calls) {
            return std::all_of(probes.begin(), probes.end(), [&](const std::string& probe) {
                return std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
                    return call.plugin == probe && call.entry == kIoctl &&
                           call.payload.find("<Memory") != std::string::npos;
                });
            });
        },
        kPatience));
}

bool ReliabilityTest::IsDrainMarker(const ProbeCall& call)
{
    // rfind from position 0 matches only a payload that begins with "drain-".
    return call.entry == kIoctl && call.code == IOCTL_CONTROL && call.payload.rfind("drain-", 0) == 0;
}

ProbeBehaviour ReliabilityTest::Keeper(uint64_t id, int category)
{
    ProbeBehaviour behaviour = Probe(id);
    behaviour.acceptsWrite = true;
    behaviour.masks[category] = ~0ULL;
    behaviour.hook = [](const ProbeCall& call, void*, void* out) {
        if (call.entry == kWrite)
            static_cast<_PIWriteOut*>(out)->keep = 1;
    };
    return behaviour;
}

// The last delivery of a drain marker may still hold it for a moment.
bool ReliabilityTest::AwaitNothingHeld()
{
    return Eventually([this] { return Core().HeldBuffers() == 0; });
}

bool ReliabilityTest::Drain()
{
    // The counter gives each call its own marker, "drain-1" then "drain-2", so a marker from an
    // earlier drain cannot end a later wait.
    const std::string marker = "drain-" + std::to_string(++drains);
    if (RaiseEvent(MakeEvent(0x7E57, EVF_CONTROL, 0, marker.data(), static_cast<int32_t>(marker.size()))) != EVR_OK)
        return false;
    return Probes().WaitFor(
        [&](const std::vector<ProbeCall>& calls) {
            return std::all_of(probes.begin(), probes.end(), [&](const std::string& probe) {
                return std::any_of(calls.begin(), calls.end(), [&](const ProbeCall& call) {
                    return call.plugin == probe && IsDrainMarker(call) && call.payload == marker;
                });
            });
        },
        kPatience);
}

}  // namespace reliability
