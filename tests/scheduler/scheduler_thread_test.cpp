// The scheduler thread on a fake host: standing reads, clock watch, heap
// sampling, and its stop.
#include "scheduler_fixture.h"
#include "support/eventually.h"

#include <boost/filesystem.hpp>
#include <test_points.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

const size_t kGiB = size_t(1) << 30;

std::string ClockLine(int seconds)
{
    return "log system time changed by " + std::to_string(seconds) + " seconds";
}

size_t ThreadsOfThisProcess()
{
    size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it)
        ++count;
    return count;
}

// Whole-second runs in a sequence of clock readings.
size_t DistinctRuns(const std::vector<time_t>& readings)
{
    size_t runs = 0;
    for (size_t i = 0; i < readings.size(); ++i)
        if (i == 0 || readings[i] != readings[i - 1])
            ++runs;
    return runs;
}

}  // namespace

TEST_F(SchedulerTest, ClockStepsOfMoreThanOneSecondAreReported)
{
    const time_t start = 1000000;
    system.SetNow(start);
    StartCore(std::nullopt);
    ASSERT_TRUE(system.WaitForReadings(2));
    EXPECT_EQ(Lines{AlarmLine(0, "1000000")}, Sync());

    const struct {
        time_t now;
        Lines sent;
    } steps[] = {
        {start + 1, {}},
        {start, {}},
        {start + 2, {ClockLine(2)}},
        {start + 2, {}},
        {start - 3, {ClockLine(-5)}},
        {start - 3 + 86400, {ClockLine(86400)}},
        {start, {ClockLine(-86397)}},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(system.Tick(step.now));
        EXPECT_EQ(step.sent, Sync()) << "clock at " << step.now;
    }
}

TEST_F(SchedulerTest, WithTheWatchOffNothingIsSampledButClockJumpsAreReported)
{
    // A heap far beyond the limit, were anyone to look.
    system.SetMemory(kGiB, 1);
    system.SetAllocated(2 * kGiB);
    EXPECT_EQ(ConfigBroadcast(0), StartCore(kThrottlingOff));
    ASSERT_TRUE(system.WaitForReadings(3));
    ASSERT_TRUE(system.Tick(system.Readings().back() + 3));

    EXPECT_EQ(Lines{ClockLine(3)}, Sync());
    EXPECT_EQ(0u, system.AllocatedCalls());
    EXPECT_FALSE(Core().Throttling());
}

// Two hosts on which the heap limit is 1 GiB: a small machine, and a big one
// whose control group allows the process 1 GiB.
struct OneGiBHost {
    const char* name;
    unsigned long totalram;
    std::optional<uint64_t> groupLimit;
};

class HeapLimitTest : public SchedulerTest, public ::testing::WithParamInterface<OneGiBHost> {};

TEST_P(HeapLimitTest, FirstPassAnnouncesTheStateThenSamplesTheHeap)
{
    const time_t start = 1234567;
    system.SetNow(start);
    system.SetMemory(GetParam().totalram, 1);
    system.SetGroupLimit(GetParam().groupLimit);
    system.SetAllocated(2 * kGiB);
    StartCore(std::nullopt);
    ASSERT_TRUE(system.WaitForReadings(2));
    // The announcement precedes the first sample, which finds memory low.
    EXPECT_EQ((Lines{AlarmLine(0, "1234567"), kLowLine, AlarmLine(1, "1234567")}), Sync());
    EXPECT_TRUE(Core().Throttling());

    // A heap exactly at the limit is not low; the all-clear waits.
    system.SetAllocated(kGiB);
    ASSERT_TRUE(system.Tick(start + 1));
    EXPECT_FALSE(Core().Throttling());
    EXPECT_EQ(Lines{}, Sync());
    EXPECT_EQ(0u, system.Releases());

    // The all-clear hands the heap's free memory back.
    ASSERT_TRUE(system.Tick(start + 61));
    EXPECT_EQ((Lines{ClockLine(60), kClearLine, AlarmLine(0, "1234567")}), Sync());
    EXPECT_FALSE(Core().Throttling());
    EXPECT_EQ(1u, system.Releases());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HeapLimitTest,
                         ::testing::Values(OneGiBHost{"SmallMachine", kGiB, std::nullopt},
                                           OneGiBHost{"ControlGroupOnABigMachine", 8 * kGiB, kGiB}),
                         [](const ::testing::TestParamInfo<OneGiBHost>& param) { return param.param.name; });

TEST_F(SchedulerTest, HeapIsSampledOncePerDistinctSecond)
{
    const time_t start = 2000000;
    system.SetNow(start);
    system.SetAllocated(size_t(1) << 20);
    StartCore(std::nullopt);
    // Several passes in each second.
    ASSERT_TRUE(system.WaitForReadings(4));
    system.SetNow(start + 1);
    ASSERT_TRUE(system.WaitForReadings(system.Readings().size() + 4));
    system.SetNow(start);
    ASSERT_TRUE(system.WaitForReadings(system.Readings().size() + 4));
    Stop();

    const std::vector<time_t> readings = system.Readings();
    EXPECT_EQ(3u, DistinctRuns(readings));
    EXPECT_EQ(DistinctRuns(readings), system.AllocatedCalls());
    EXPECT_GT(readings.size(), 3 * 3u);
}

TEST_F(SchedulerTest, StandingReadsStartOncePerReadingPluginOnThreadsOfTheirOwn)
{
    auto sawTheOther = std::make_shared<std::atomic<int>>(0);
    ProbeBehaviour reader = Probe(0x21);
    reader.acceptsRead = true;
    // Each standing read waits for the other: they can only both return
    // when they run side by side.
    reader.hook = [sawTheOther](const ProbeCall& call, void*, void*) {
        if (call.entry != kRead)
            return;
        const bool both = Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
            int reads = 0;
            for (const auto& c : calls)
                if (c.entry == kRead)
                    ++reads;
            return reads >= 2;
        });
        if (both)
            ++*sawTheOther;
    };
    ProbeBehaviour failedOpen = reader;
    failedOpen.id = 0x22;
    failedOpen.openResult = -1;  // still a loaded plugin
    ProbeBehaviour notReading = Probe(0x23);
    ProbeBehaviour noReadEntry = Probe(0x24);
    noReadEntry.acceptsRead = true;
    staging.AddPlugin("plugins", "reader.so");
    staging.AddPlugin("plugins", "failed-open.so");
    staging.AddPlugin("plugins", "not-reading.so");
    staging.AddPlugin("plugins", "no-read-entry.so", PROBE_WITHOUT_IO_LIBRARY);
    Probes().Set("reader.so", reader);
    Probes().Set("failed-open.so", failedOpen);
    Probes().Set("not-reading.so", notReading);
    Probes().Set("no-read-entry.so", noReadEntry);

    StartCore(kThrottlingOff);
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        int reads = 0;
        for (const auto& c : calls)
            if (c.entry == kRead)
                ++reads;
        return reads >= 2;
    }));
    // Give the scheduler passes in which it could wrongly start more.
    ASSERT_TRUE(system.WaitForReadings(system.Readings().size() + 3));
    Sync();

    const auto readerCalls = Probes().Calls("reader.so", kRead);
    const auto failedOpenCalls = Probes().Calls("failed-open.so", kRead);
    ASSERT_EQ(1u, readerCalls.size());
    ASSERT_EQ(1u, failedOpenCalls.size());
    for (const auto& read : {readerCalls[0], failedOpenCalls[0]}) {
        EXPECT_EQ(0u, read.request) << read.plugin;
        EXPECT_EQ(1, read.async) << read.plugin;
        EXPECT_EQ(0, read.length) << read.plugin;
        EXPECT_EQ(nullptr, read.data) << read.plugin;
        EXPECT_FALSE(pthread_equal(read.thread, pthread_self())) << read.plugin;
    }
    EXPECT_FALSE(pthread_equal(readerCalls[0].thread, failedOpenCalls[0].thread));
    EXPECT_TRUE(Eventually([&] { return sawTheOther->load() == 2; })) << "the standing reads did not run side by side";
    EXPECT_TRUE(Probes().Calls("not-reading.so", kRead).empty());
    EXPECT_EQ(1u, Probes().Calls("no-read-entry.so", kOpen).size());
}

TEST_F(SchedulerTest, StopEndsTheSchedulerAndLeavesNoThreadBehind)
{
    // A thread sanitizer starts a helper thread of its own along with the
    // first thread of the process; count from after that.
    std::thread([] {}).join();
    const size_t before = ThreadsOfThisProcess();
    EXPECT_TRUE(Core().CleanupScheduler()) << "no scheduler runs yet";

    ProbeBehaviour busy = Probe(0x31);
    busy.acceptsRead = true;
    busy.wantsWorker = true;
    staging.AddPlugin("plugins", "busy.so");
    Probes().Set("busy.so", busy);
    StartCore(std::nullopt);
    ASSERT_TRUE(system.WaitForReadings(3));
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (call.plugin == "busy.so" && call.entry == kRead)
                return true;
        return false;
    }));
    EXPECT_GT(ThreadsOfThisProcess(), before);

    // The scheduler is in its wait nearly all the time; Stop must cut it
    // short and join it.
    Stop();
    const size_t readingsAtStop = system.Readings().size();
    EXPECT_TRUE(Core().CleanupScheduler()) << "the scheduler is already gone";

    // Self-deleting worker threads end on their own after Stop returns.
    EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= before; }))
        << ThreadsOfThisProcess() << " threads, " << before << " before the start";
    EXPECT_EQ(readingsAtStop, system.Readings().size()) << "the clock was read after Stop returned";
}

// The scheduler stops before the event handler, so that what its last pass
// raises is still delivered: here a clock jump seen just as the stop comes.
// The stop waits for the pass under way, then the handler delivers all that
// was queued before its own stop.
TEST_F(SchedulerTest, WhatTheLastPassRaisesIsDeliveredAtTheStop)
{
    const char* const kPassBegins = "scheduler: pass begins";
    const char* const kStopRequested = "scheduler: stop requested";
    const time_t start = 1000000;
    system.SetNow(start);
    StartCore(kThrottlingOff);
    // A pass has read the clock, so the held one compares with that reading.
    ASSERT_TRUE(system.WaitForReadings(1));
    pt::test_points::HoldNext(kPassBegins);
    ASSERT_TRUE(pt::test_points::WaitHeld(kPassBegins));
    system.SetNow(start + 100);

    pt::test_points::HoldNext(kStopRequested);
    std::thread stopper([this] { Stop(); });
    ASSERT_TRUE(pt::test_points::WaitHeld(kStopRequested));
    pt::test_points::Release(kStopRequested);
    pt::test_points::Release(kPassBegins);
    stopper.join();

    const auto writes = Probes().Calls(kWatch, kWrite);
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const ProbeCall& call) {
        return call.flags == EVF_CATEGORY_6 && call.payload == "system time changed by 100 seconds";
    })) << "the last pass's clock jump was not delivered";
}
