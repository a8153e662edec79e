// The marks the watchdog reads: an idle core is never stalled, a thread that
// takes no step for the limit is, and the message says where it is stuck.
#include "events/heartbeat.h"
#include "support/core_fixture.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <future>

using zq::events::Heartbeat;

namespace {

const auto kLimit = std::chrono::seconds(30);

Heartbeat::Clock::time_point At(int seconds)
{
    return Heartbeat::Clock::time_point() + std::chrono::seconds(seconds);
}

// Samples every 15 s from `from` to `to` with the scheduler passing between
// samples; each sample must be empty, and `step` runs before each.
void ExpectProgressBetween(Heartbeat& heartbeat, int from, int to, const std::function<void()>& step = [] {})
{
    for (int second = from; second <= to; second += 15) {
        step();
        heartbeat.SchedulerPass();
        EXPECT_EQ(heartbeat.Stalled(At(second), kLimit), "") << "at " << second << " s";
    }
}

TEST(HeartbeatTest, AnIdleHandlerIsNeverStalled)
{
    Heartbeat heartbeat;
    const Heartbeat::Waiting waiting(heartbeat);
    ExpectProgressBetween(heartbeat, 0, 600);
}

TEST(HeartbeatTest, AHandlerThatKeepsCallingPluginsMakesProgress)
{
    Heartbeat heartbeat;
    const std::string plugin = "slow.so";
    ExpectProgressBetween(heartbeat, 0, 600, [&] { const Heartbeat::Call call(heartbeat, plugin, "Write"); });
    // Events that no plugin takes are progress too.
    ExpectProgressBetween(heartbeat, 615, 1200, [&] { heartbeat.Delivering(); });
}

TEST(HeartbeatTest, AHandlerStuckInAPluginCallIsNamedOnceTheLimitHasPassed)
{
    Heartbeat heartbeat;
    const std::string plugin = "blocker.so";
    {
        heartbeat.Delivering();
        const Heartbeat::Call call(heartbeat, plugin, "IOCTL");
        ExpectProgressBetween(heartbeat, 0, 15);
        heartbeat.SchedulerPass();
        EXPECT_EQ(heartbeat.Stalled(At(30), kLimit),
                  "event handler has made no progress for 30 s (in plugin blocker.so's IOCTL)");
        heartbeat.SchedulerPass();
        EXPECT_EQ(heartbeat.Stalled(At(45), kLimit),
                  "event handler has made no progress for 45 s (in plugin blocker.so's IOCTL)");
    }
    // The call returned: progress again.
    ExpectProgressBetween(heartbeat, 60, 60);
}

TEST(HeartbeatTest, StallsOutsidePluginsAndOfTheSchedulerAreToldApart)
{
    Heartbeat heartbeat;
    heartbeat.Delivering();  // and then stuck in the core's own code
    EXPECT_EQ(heartbeat.Stalled(At(0), kLimit), "");
    EXPECT_EQ(heartbeat.Stalled(At(29), kLimit), "");
    EXPECT_EQ(heartbeat.Stalled(At(31), kLimit),
              "event handler has made no progress for 31 s; scheduler has made no pass for 31 s");

    const Heartbeat::Waiting waiting(heartbeat);
    EXPECT_EQ(heartbeat.Stalled(At(40), kLimit), "scheduler has made no pass for 40 s");
    heartbeat.SchedulerPass();
    EXPECT_EQ(heartbeat.Stalled(At(41), kLimit), "");
}

// The real core's event handler, held in a plugin's Write.
TEST_F(CoreTest, StalledNamesThePluginThatHoldsTheEventHandler)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ProbeBehaviour b = Probe(0x20);
    b.acceptsWrite = true;
    b.masks[1] = 0xFF;
    b.hook = [released](const ProbeCall& call, void*, void*) {
        if (call.entry == kWrite)
            released.wait();
    };
    Probes().Set("a.so", Probe(0x10));
    Probes().Set("b.so", b);
    Start();
    const auto limit = std::chrono::milliseconds(500);
    std::string why;
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x3)));
    EXPECT_TRUE(Eventually([&] { return !(why = Core().Stalled(limit)).empty(); }));
    EXPECT_NE(why.find("event handler has made no progress for "), std::string::npos) << why;
    EXPECT_NE(why.find(" (in plugin b.so's Write)"), std::string::npos) << why;

    release.set_value();
    EXPECT_TRUE(Eventually([&] { return Core().Stalled(limit).empty(); }));
    Stop();
}

}  // namespace
