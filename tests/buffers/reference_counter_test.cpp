// The reference counter on its own: who holds a buffer, and when the last
// hold is gone.
#include "buffers/reference_counter.h"

#include <dvrplugin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The two one-byte arrays give the cases two distinct, non-null buffer addresses; the cases only
// use the addresses, never the bytes.
char bufferA[1];
char bufferB[1];
char* const A = bufferA;
char* const B = bufferB;
// kCore is the holder the core uses for itself. CoreHoldOutlivesPluginReleases and the concurrent
// test use it to show that a core hold keeps a buffer held.
const unsigned long kCore = CORE_ID;

// One call in a case: Increment when increment is true, otherwise Decrement, whose return must
// equal released; released is ignored for increments.
struct Step {
    bool increment;
    char* buffer;
    unsigned long holder;
    bool released = false;  // expected result of a Decrement
};

Step Inc(char* buffer, unsigned long holder) { return {true, buffer, holder}; }
Step Dec(char* buffer, unsigned long holder, bool released) { return {false, buffer, holder, released}; }

// A named call sequence and the number of entries Size must report once every step has run.
struct CounterCase {
    const char* name;
    std::vector<Step> steps;
    size_t left;  // entries held at the end
};

std::string CaseName(const ::testing::TestParamInfo<CounterCase>& param) { return param.param.name; }

class ReferenceCounterTable : public ::testing::TestWithParam<CounterCase> {};

TEST_P(ReferenceCounterTable, ReleasesExactlyWhenTheLastHoldGoes)
{
    CReferenceCounter counter;
    // n counts steps from 1, so a failing Decrement names its position; for example, step 3 of
    // OtherHolderStillHolds is Dec(A, 1, false).
    int n = 0;
    for (const Step& step : GetParam().steps) {
        ++n;
        if (step.increment)
            counter.Increment(step.buffer, step.holder);
        else
            EXPECT_EQ(step.released, counter.Decrement(step.buffer, step.holder)) << "step " << n;
    }
    // Checks that no entry is left behind. BuffersAreCountedApart ends with 1 because B's hold by
    // holder 1 is never released: its Dec uses holder 2.
    EXPECT_EQ(GetParam().left, counter.Size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceCounterTable,
    ::testing::Values(
        CounterCase{"OneHolderLetsGo", {Inc(A, 1), Dec(A, 1, true)}, 0},
        CounterCase{"OtherHolderStillHolds", {Inc(A, 1), Inc(A, 2), Dec(A, 1, false), Dec(A, 2, true)}, 0},
        CounterCase{"OneReleaseDropsEveryHoldOfTheHolder", {Inc(A, 1), Inc(A, 1), Dec(A, 1, true)}, 0},
        CounterCase{"HolderWithoutHoldRemovesNothing", {Inc(A, 1), Dec(A, 2, false), Dec(A, 1, true)}, 0},
        // A stray release must never tell its caller to free a buffer.
        CounterCase{"UnheldBufferIsNotReleased", {Dec(A, 1, false)}, 0},
        CounterCase{"SecondReleaseFreesNothing", {Inc(A, 1), Dec(A, 1, true), Dec(A, 1, false)}, 0},
        CounterCase{"LateReleasesAfterTheLastHolder",
                    {Inc(A, 1), Inc(A, 2), Dec(A, 1, false), Dec(A, 2, true), Dec(A, 1, false), Dec(A, 2, false)},
                    0},
        CounterCase{"NullBufferIsNeverHeld", {Inc(nullptr, 1), Dec(nullptr, 1, true), Dec(nullptr, 2, true)}, 0},
        CounterCase{"BuffersAreCountedApart", {Inc(A, 1), Inc(B, 1), Dec(A, 1, true), Dec(B, 2, false)}, 1},
        CounterCase{"CoreHoldOutlivesPluginReleases",
                    {Inc(A, kCore), Inc(A, 1), Dec(A, 1, false), Dec(A, 1, false), Dec(A, kCore, true)},
                    0}),
    CaseName);

// Plugins release on their own threads while the core holds the buffer: no
// release may report the buffer free, and no entry may get lost.
TEST(ReferenceCounter, ConcurrentHoldersNeverReleaseABufferTheCoreHolds)
{
    CReferenceCounter counter;
    // The core holds A before any thread starts, so each plugin's Decrement of A must find the
    // core still holding it and return false.
    counter.Increment(A, kCore);
    std::atomic<int> released{0};
    std::vector<std::thread> holders;
    for (unsigned long holder = 1; holder <= 4; ++holder) {
        // Each thread copies its own holder number; the counter and released are shared with the
        // other threads by reference.
        holders.emplace_back([&, holder] {
            for (int n = 0; n < 2000; ++n) {
                counter.Increment(A, holder);
                counter.Increment(B, holder);
                if (counter.Decrement(A, holder))
                    ++released;
                // B has no core hold, so this Decrement may report the buffer free; its result is
                // not checked, only that B's entry is gone at the end.
                counter.Decrement(B, holder);
            }
        });
    }
    for (auto& thread : holders)
        thread.join();
    EXPECT_EQ(0, released.load());
    // Only A's core entry may remain: each thread dropped all of its own holds on A and B.
    EXPECT_EQ(1u, counter.Size());
    EXPECT_TRUE(counter.Decrement(A, kCore));
    EXPECT_EQ(0u, counter.Size());
}

}  // namespace
