// Named points in the core where a test can hold a thread, or jostle every
// thread that passes, to make a race happen on demand. They exist only in the
// core's test build (DVR_TEST_POINTS); anywhere else DVR_TEST_POINT is nothing.
#ifndef PT_TEST_POINTS_H
#define PT_TEST_POINTS_H

#ifdef DVR_TEST_POINTS

#include <chrono>
#include <string>

namespace pt {
namespace test_points {

// Called by the core at the point; holds or jostles the thread as asked.
void Reach(const char* point);

// The next thread to reach `point` waits there until Release(point).
void HoldNext(const std::string& point);
// True once a thread is held at `point`; false after `timeout`.
bool WaitHeld(const std::string& point, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void Release(const std::string& point);
// From now on every thread that reaches any point yields, sleeps a few
// microseconds or goes on, as a generator seeded with `seed` decides; 0 stops.
void Perturb(unsigned seed);
// Releases every hold and stops perturbing.
void Reset();

}  // namespace test_points
}  // namespace pt

#define DVR_TEST_POINT(name) ::pt::test_points::Reach(name)

#else

#define DVR_TEST_POINT(name) static_cast<void>(0)

#endif

#endif
