// What the reliability tests share: a core on a host whose clock stands still
// and whose memory watch is off, probes added by name, a drain marker, the
// count of this process's threads, a latch, and an allocator of payload
// copies that notes every copy and fails on request.
#ifndef TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
#define TESTS_RELIABILITY_RELIABILITY_SUPPORT_H

#include "support/core_fixture.h"
#include "support/events_fixture.h"
#include "support/eventually.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

const auto kPatience = std::chrono::seconds(30);

// Entries of /proc/self/task.
size_t ThreadCount();
// The same, to compare a later count with: a sanitizer runtime starts a
// thread of its own along with the first thread the program starts, so one
// is started and joined first.
size_t BaselineThreadCount();

// The event tests' latch and still host; waits here pass this folder's patience.
using events_test::Gate;
using events_test::StillSystem;

// The payload-copy seam takes a plain function, so its state is global.
// Copies are noted with their addresses inverted, so that the note keeps no
// copy reachable for the leak checker.
namespace copies {
void* Allocate(size_t size);
// Fails every nth allocation from now on; 0 never fails, 1 always does.
void FailEvery(unsigned n);
void Forget();
size_t Made();
size_t Failed();
// Whether this build tells a freed block from a live one: only the address
// sanitizer does.
bool CanTell();
// Copies still allocated; always empty where the build cannot tell.
std::vector<const void*> StillAllocated();
}  // namespace copies

class ReliabilityTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the core on the still host with the noting allocator, and waits
    // until the scheduler's configuration broadcast reached every probe, so
    // that the core raises nothing more of its own.
    void StartCore();
    // A control event with a payload reaches every probe through IOCTL in
    // queue order: once every added probe has it, all queued before it has
    // been delivered.
    bool Drain();
    static bool IsDrainMarker(const ProbeCall& call);
    // Takes every Write of `category` and keeps each payload; documents and
    // markers that come through IOCTL it does not keep.
    static ProbeBehaviour Keeper(uint64_t id, int category);
    bool AwaitNothingHeld();

    StillSystem system;
    int drains = 0;
};

}  // namespace reliability

#endif
