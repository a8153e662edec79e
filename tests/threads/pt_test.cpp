#include "pt_sync.h"
#include "pt_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace {

// Long enough that a wait only ends this way if something is broken.
constexpr int kLongMs = 10000;
// Short waits that are expected to time out.
constexpr int kShortMs = 50;

// A thread whose body is supplied by the test.
class fn_thread : public pt::thread {
public:
    fn_thread(bool autofree, std::function<void(fn_thread&)> body)
        : pt::thread(autofree), m_body(std::move(body))
    {
    }
    using pt::thread::relax;

protected:
    void execute() override { m_body(*this); }

private:
    std::function<void(fn_thread&)> m_body;
};

// ---- semaphore ----------------------------------------------------------

TEST(Semaphore, InitialCountLetsThatManyWaitsThrough)
{
    pt::semaphore sem(2);
    EXPECT_TRUE(sem.wait(kLongMs));
    EXPECT_TRUE(sem.wait(kLongMs));
    EXPECT_FALSE(sem.wait(kShortMs));
}

TEST(Semaphore, PostsAccumulate)
{
    pt::semaphore sem(0);
    EXPECT_FALSE(sem.wait(kShortMs));
    sem.post();
    sem.post();
    sem.wait();
    EXPECT_TRUE(sem.wait(kLongMs));
    EXPECT_FALSE(sem.wait(kShortMs));
}

TEST(Semaphore, PostWakesBlockedWaiter)
{
    pt::semaphore sem(0);
    auto waiter = std::async(std::launch::async, [&] { return sem.wait(kLongMs); });
    sem.post();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(sem.wait(kShortMs));
}

// ---- trigger ------------------------------------------------------------

TEST(Trigger, AutoResetRemembersPostWithoutWaiter)
{
    pt::trigger trig(true, false);
    EXPECT_FALSE(trig.wait(kShortMs));
    trig.post();
    EXPECT_TRUE(trig.wait(kLongMs));
    // The wait consumed the state.
    EXPECT_FALSE(trig.wait(kShortMs));
}

TEST(Trigger, AutoResetTwoPostsCountAsOne)
{
    pt::trigger trig(true, false);
    trig.post();
    trig.post();
    EXPECT_TRUE(trig.wait(kLongMs));
    EXPECT_FALSE(trig.wait(kShortMs));
}

TEST(Trigger, AutoResetInitiallySetLetsOneWaitThrough)
{
    pt::trigger trig(true, true);
    trig.wait();
    EXPECT_FALSE(trig.wait(kShortMs));
}

TEST(Trigger, AutoResetPostWakesBlockedWaiter)
{
    pt::trigger trig(true, false);
    auto waiter = std::async(std::launch::async, [&] { return trig.wait(kLongMs); });
    trig.post();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(trig.wait(kShortMs));
}

TEST(Trigger, ManualResetStaysSetUntilReset)
{
    pt::trigger trig(false, false);
    EXPECT_FALSE(trig.wait(kShortMs));
    trig.post();
    EXPECT_TRUE(trig.wait(kLongMs));
    EXPECT_TRUE(trig.wait(kLongMs));
    trig.reset();
    EXPECT_FALSE(trig.wait(kShortMs));
}

TEST(Trigger, ManualResetPostReleasesAllWaiters)
{
    pt::trigger trig(false, false);
    auto a = std::async(std::launch::async, [&] { return trig.wait(kLongMs); });
    auto b = std::async(std::launch::async, [&] { return trig.wait(kLongMs); });
    trig.post();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

// A post made while the waiter still spins, and one made after it went to
// sleep: both let it through, and it takes the state either way.
TEST(Trigger, SpinningWaitTakesAPostMadeWhileSpinningOrAsleep)
{
    for (const int postAfterMs : {0, kShortMs}) {
        pt::trigger trig(true, false);
        auto waiter = std::async(std::launch::async, [&] { trig.wait_spinning(std::chrono::milliseconds(5)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(postAfterMs));
        trig.post();
        const bool through = waiter.wait_for(std::chrono::milliseconds(kLongMs)) == std::future_status::ready;
        EXPECT_TRUE(through) << "post after " << postAfterMs << " ms";
        if (!through) {
            trig.post();  // so that the waiter ends and the test can
            continue;
        }
        EXPECT_FALSE(trig.wait(kShortMs)) << "post after " << postAfterMs << " ms";
    }
}

// ---- thread -------------------------------------------------------------

TEST(Thread, ExecuteRunsAndFinishedAfterWaitfor)
{
    std::atomic<bool> ran{false};
    fn_thread t(false, [&](fn_thread&) { ran = true; });
    EXPECT_FALSE(t.get_finished());
    t.start();
    t.waitfor();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(t.get_finished());
    EXPECT_FALSE(t.get_running());
    EXPECT_FALSE(t.get_signaled());
}

// waitfor() must join even when the caller has already seen the thread stop
// running; returning early would leave the thread touching a deleted object.
TEST(Thread, WaitforJoinsAThreadSeenNotRunning)
{
    for (int i = 0; i < 5000; ++i) {
        fn_thread t(false, [](fn_thread&) {});
        t.start();
        while (t.get_running())
            std::this_thread::yield();
        t.waitfor();
        ASSERT_TRUE(t.get_finished()) << "iteration " << i;
    }
}

TEST(Thread, WaitforOnNeverStartedThreadReturns)
{
    fn_thread t(false, [](fn_thread&) {});
    t.waitfor();
    EXPECT_FALSE(t.get_finished());
    EXPECT_FALSE(t.get_running());
}

TEST(Thread, SignalCutsLongRelaxShort)
{
    pt::trigger entered(false, false);
    pt::trigger done(false, false);
    std::atomic<bool> relaxed{false};
    // relax() reports the signal even after a full timeout, so "cut short" is
    // seen by the relax outlasting the wait for done.
    fn_thread t(false, [&](fn_thread& self) {
        entered.post();
        relaxed = self.relax(2 * kLongMs);
        done.post();
    });
    t.start();
    ASSERT_TRUE(entered.wait(kLongMs));
    t.signal();
    EXPECT_TRUE(t.get_signaled());
    EXPECT_TRUE(done.wait(kLongMs));
    t.waitfor();
    EXPECT_TRUE(relaxed.load());
    EXPECT_TRUE(t.get_finished());
}

TEST(Thread, RelaxWithoutSignalTimesOutFalse)
{
    std::atomic<bool> relaxed{true};
    fn_thread t(false, [&](fn_thread& self) { relaxed = self.relax(kShortMs); });
    t.start();
    t.waitfor();
    EXPECT_FALSE(relaxed.load());
}

// Once signalled, every later relax must return at once, not only the first.
TEST(Thread, RelaxStaysCutShortAfterSignal)
{
    pt::trigger done(false, false);
    std::atomic<int> signalled{0};
    fn_thread t(false, [&](fn_thread& self) {
        for (int i = 0; i < 3; ++i)
            if (self.relax(2 * kLongMs))
                ++signalled;
        done.post();
    });
    t.signal();
    t.start();
    EXPECT_TRUE(done.wait(kLongMs));
    t.waitfor();
    EXPECT_EQ(signalled.load(), 3);
}

TEST(Thread, GetIdIsTheRunningThread)
{
    pt::trigger checked(false, false);
    pt::trigger release(false, false);
    pthread_t inside{};
    bool equal_inside = false;
    bool pthrequal_inside = false;
    fn_thread t(false, [&](fn_thread& self) {
        inside = pthread_self();
        equal_inside = pthread_equal(self.get_id(), pthread_self()) != 0;
        pthrequal_inside = pt::pthrequal(self.get_id());
        checked.post();
        release.wait();
    });
    t.start();
    ASSERT_TRUE(checked.wait(kLongMs));
    // Checked while the thread is still alive, so its id cannot have been reused.
    EXPECT_TRUE(equal_inside);
    EXPECT_TRUE(pthrequal_inside);
    EXPECT_EQ(pthread_equal(t.get_id(), pt::pthrself()), 0);
    EXPECT_FALSE(pt::pthrequal(t.get_id()));
    EXPECT_NE(pthread_equal(t.get_id(), inside), 0);
    release.post();
    t.waitfor();
}

// Reports from its destructor whether cleanup() had run before it.
class autofree_thread : public pt::thread {
public:
    explicit autofree_thread(std::promise<bool>& destroyed) : pt::thread(true), m_destroyed(destroyed) {}
    ~autofree_thread() override { m_destroyed.set_value(m_cleaned); }

protected:
    void execute() override {}
    void cleanup() override { m_cleaned = true; }

private:
    std::promise<bool>& m_destroyed;
    bool m_cleaned = false;
};

TEST(Thread, AutofreeDeletesItselfAfterCleanup)
{
    std::promise<bool> destroyed;
    auto destroyed_f = destroyed.get_future();
    auto* t = new autofree_thread(destroyed);
    ASSERT_TRUE(t->get_autofree());
    t->start();
    // t may already be gone here and must not be touched.
    ASSERT_EQ(destroyed_f.wait_for(std::chrono::milliseconds(kLongMs)), std::future_status::ready);
    EXPECT_TRUE(destroyed_f.get());
}

}  // namespace
