/*
 * Keeps one process-wide table of named holds and a perturbation switch, all guarded by a single
 * mutex and woken through one condition variable. A test arms a point with HoldNext; the next core
 * thread to call Reach there marks it Held and sleeps, WaitHeld lets the test see that, and
 * Release or Reset wakes it. The held thread then erases the entry itself. While perturbing, each
 * Reach first draws from the seeded generator and may yield or sleep briefly.
 */
#include "test_points.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace pt {
namespace test_points {

namespace {

// A thread held by a test that has failed or forgotten it goes on after this,
// so that no test can hang the core for good.
const auto kLongestHold = std::chrono::seconds(30);

// Armed waits for a thread, Held means one sleeps in Reach, Released lets it go on.
enum class Hold { Armed, Held, Released };

struct Points {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Hold> holds;
    bool perturbing = false;
    std::mt19937 random;
};

Points& State()
{
    static Points points;
    return points;
}

// Remainder 1 yields, 2 sleeps draw % 200 microseconds (draw 202 sleeps 2 µs), 0 and 3 go straight
// on.
void Jostle(unsigned draw)
{
    if (draw % 4 == 1)
        std::this_thread::yield();
    else if (draw % 4 == 2)
        std::this_thread::sleep_for(std::chrono::microseconds(draw % 200));
}

}  // namespace

void Reach(const char* point)
{
    Points& points = State();
    std::unique_lock<std::mutex> lock(points.mutex);
    if (points.perturbing) {
        const unsigned draw = points.random();
        // The jostle runs unlocked so that a sleeping thread does not stall other threads' Reach
        // or the test's calls.
        lock.unlock();
        Jostle(draw);
        lock.lock();
    }
    auto hold = points.holds.find(point);
    if (hold == points.holds.end() || hold->second != Hold::Armed)
        return;
    hold->second = Hold::Held;
    points.changed.notify_all();
    // Only the thread finding Armed is held; later arrivals see Held and pass. After kLongestHold
    // it goes on unreleased and still erases the entry.
    points.changed.wait_for(lock, kLongestHold, [&] { return hold->second == Hold::Released; });
    points.holds.erase(hold);
}

void HoldNext(const std::string& point)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().holds[point] = Hold::Armed;
}

bool WaitHeld(const std::string& point, std::chrono::milliseconds timeout)
{
    Points& points = State();
    std::unique_lock<std::mutex> lock(points.mutex);
    return points.changed.wait_for(lock, timeout, [&] {
        auto hold = points.holds.find(point);
        return hold != points.holds.end() && hold->second == Hold::Held;
    });
}

void Release(const std::string& point)
{
    Points& points = State();
    std::lock_guard<std::mutex> lock(points.mutex);
    auto hold = points.holds.find(point);
    if (hold == points.holds.end())
        return;
    // A Release before any thread arrived disarms the point.
    if (hold->second == Hold::Armed)
        points.holds.erase(hold);
    else
        hold->second = Hold::Released;
    points.changed.notify_all();
}

void Perturb(unsigned seed)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    // Seed 0 turns perturbing off.
    State().perturbing = seed != 0;
    State().random.seed(seed);
}

void Reset()
{
    Points& points = State();
    std::lock_guard<std::mutex> lock(points.mutex);
    points.perturbing = false;
    // A hold nobody reached goes now; a held thread removes its own on waking.
    for (auto hold = points.holds.begin(); hold != points.holds.end();) {
        if (hold->second == Hold::Armed) {
            hold = points.holds.erase(hold);
        } else {
            hold->second = Hold::Released;
            ++hold;
        }
    }
    points.changed.notify_all();
}

}  // namespace test_points
}  // namespace pt
