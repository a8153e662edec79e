// Stopping the core while plugin code still runs on worker threads and while
// producers keep raising events. Providers waiting to hand over at the stop
// are in tests/buffers/pacing_test.
#include "support/core_fixture.h"
#include "support/core_test_helpers.h"
#include "support/eventually.h"

#include <test_points.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

const uint64_t kReadEvent = 0x5;  // request form of 0x5 is 0x5

bool Entered(const std::string& plugin, ProbeEntry entry)
{
    return Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (call.plugin == plugin && call.entry == entry)
                return true;
        return false;
    });
}

uint64_t SequenceOf(const std::string& plugin, ProbeEntry entry)
{
    const auto calls = Probes().Calls(plugin, entry);
    return calls.empty() ? 0 : calls.front().sequence;
}

class ShutdownTest : public CoreTest {
protected:
    void TearDown() override
    {
        Stop();
        // Worker calls that outlived their plugin still use the core: it may
        // go only once they are gone, as the service itself does at exit.
        EXPECT_TRUE(Eventually([this] { return !core || core->RunningWorkerCalls() == 0; }, 30s));
        CoreTest::TearDown();
    }

    // A hook body for a worker call that returns only once Unload began,
    // and then after `linger` more.
    std::function<void(const ProbeCall&, void*, void*)> OutliveUnload(std::chrono::milliseconds linger)
    {
        return [this, linger](const ProbeCall& call, void*, void*) {
            if (call.entry == kUnload) {
                unloading = true;
                return;
            }
            if (call.entry != kRead && !(call.entry == kIoctl && call.code == IOCTL_WORKER))
                return;
            EXPECT_TRUE(Eventually([this] { return unloading.load(); }, 30s));
            std::this_thread::sleep_for(linger);
            returned = true;
        };
    }

    std::atomic<bool> unloading{false};
    std::atomic<bool> returned{false};
};

// Unmapping the library while the call is still on its way out would crash
// the test process; the core waits for the call instead.
TEST_F(ShutdownTest, WorkerCallsEndingShortlyAfterUnloadKeepTheLibraryUntilThen)
{
    staging.AddPlugin("plugins", "reader.so");
    staging.AddPlugin("plugins", "worker.so");
    ProbeBehaviour reader = Probe(0x1);
    reader.acceptsRead = true;
    reader.masks[0] = kReadEvent;
    reader.hook = OutliveUnload(200ms);
    ProbeBehaviour worker = Probe(0x2);
    worker.wantsWorker = true;
    worker.hook = OutliveUnload(200ms);
    Probes().Set("reader.so", reader);
    Probes().Set("worker.so", worker);
    Start();
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CATEGORY_0, kReadEvent, nullptr, 0, 77)));
    ASSERT_TRUE(Entered("reader.so", kRead));

    Stop();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(0, core->RunningWorkerCalls());
    for (const auto& record : log.Records())
        EXPECT_EQ(record.second.find("stays loaded"), std::string::npos) << record.second;
}

// A worker call still running once the wait for it is over may go on using
// its library and the buffers its plugin kept: the library stays loaded,
// with a warning, and those buffers stay allocated for the call to read and
// give back (the sanitizer builds would see a freed one read).
TEST_F(ShutdownTest, WorkerCallOutlivingTheWaitKeepsItsLibraryAndTheBuffersItsPluginKept)
{
    struct Shared {
        coretest::Gate stopped;
        std::atomic<const void*> kept{nullptr};
        std::string read;
        std::atomic<int> released{-99};
        std::atomic<bool> returned{false};
    };
    auto shared = std::make_shared<Shared>();
    staging.AddPlugin("plugins", "worker.so");
    ProbeBehaviour worker = Probe(0x2);
    worker.wantsWorker = true;
    worker.acceptsWrite = true;
    worker.masks[1] = ~0ULL;
    worker.hook = [shared](const ProbeCall& call, void* in, void* out) {
        if (call.entry == kWrite && call.payload == "kept") {
            static_cast<_PIWriteOut*>(out)->keep = 1;
            shared->kept = static_cast<_PIWriteIn*>(in)->data;
        }
        if (call.entry != kIoctl || call.code != IOCTL_WORKER)
            return;
        if (shared->stopped.Wait(30s) && shared->kept.load()) {
            shared->read.assign(static_cast<const char*>(shared->kept.load()), 4);
            shared->released = RaiseEvent(MakeEvent(0x2, EVF_RELEASE, 0, shared->kept.load()));
        }
        shared->returned = true;
    };
    Probes().Set("worker.so", worker);
    Start();
    // The worker call itself, not the status report's broadcast.
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (call.plugin == "worker.so" && call.entry == kIoctl && call.code == IOCTL_WORKER)
                return true;
        return false;
    }));
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x9, EVF_CATEGORY_1, 0x1, "kept", 4)));
    ASSERT_TRUE(Eventually([&] { return shared->kept.load() != nullptr && core->HeldBuffers() == 1; }));

    Stop();
    EXPECT_TRUE(log.Contains(wxLOG_Warning,
                             "plugin worker.so still runs 1 worker calls after its Unload; its library stays loaded"));
    EXPECT_FALSE(shared->returned.load());
    EXPECT_EQ(1u, core->HeldBuffers()) << "the kept buffer was freed under the worker call";
    shared->stopped.Open();
    ASSERT_TRUE(Eventually([&] { return shared->returned.load(); }));
    EXPECT_EQ("kept", shared->read);
    EXPECT_EQ(EVR_OK, shared->released.load());
    EXPECT_EQ(0u, core->HeldBuffers());
}

// A plugin that has been closed is offered no read request, even one raised
// while other plugins are still closing.
TEST_F(ShutdownTest, ClosedPluginIsOfferedNoReadRequest)
{
    staging.AddPlugin("plugins", "reader.so");
    staging.AddPlugin("plugins", "closer.so");
    ProbeBehaviour reader = Probe(0x1);
    reader.acceptsRead = true;
    reader.masks[0] = kReadEvent;
    reader.masks[5] = 0x10;  // closes first
    ProbeBehaviour closer = Probe(0x2);
    std::atomic<int> result{-99};
    closer.hook = [&result](const ProbeCall& call, void*, void*) {
        if (call.entry == kClose)
            result = RaiseEvent(MakeEvent(0, EVF_CATEGORY_0, kReadEvent, nullptr, 0, 5));
    };
    Probes().Set("reader.so", reader);
    Probes().Set("closer.so", closer);
    Start();
    Stop();

    EXPECT_EQ(EVR_OK, result.load());
    EXPECT_LT(SequenceOf("reader.so", kClose), SequenceOf("closer.so", kClose));
    // Its standing read (request 0) came from the scheduler at start.
    for (const auto& read : Probes().Calls("reader.so", kRead))
        EXPECT_EQ(0u, read.request);
}

// Readers are chosen under the table lock and their threads made after it:
// a stop that closes and unloads the plugin in between must neither unmap
// the library under the call that is about to start, nor let that call
// start in a plugin already closed.
TEST_F(ShutdownTest, ReadRequestChosenJustBeforeTheStopStartsNoReadInTheClosedPlugin)
{
    const char* const kChosen = "read request: readers chosen";
    staging.AddPlugin("plugins", "reader.so");
    ProbeBehaviour reader = Probe(0x1);
    reader.acceptsRead = true;
    reader.masks[0] = kReadEvent;
    Probes().Set("reader.so", reader);
    Start();

    pt::test_points::HoldNext(kChosen);
    std::thread requester([] { RaiseEvent(MakeEvent(0, EVF_CATEGORY_0, kReadEvent, nullptr, 0, 7)); });
    ASSERT_TRUE(pt::test_points::WaitHeld(kChosen));
    std::thread stopper([this] { Stop(); });
    ASSERT_TRUE(Entered("reader.so", kUnload));
    pt::test_points::Release(kChosen);
    requester.join();
    stopper.join();

    for (const auto& read : Probes().Calls("reader.so", kRead))
        EXPECT_EQ(0u, read.request) << "a Read started after the plugin was closed";
    EXPECT_EQ(0, core->RunningWorkerCalls());
}

// The stop delivers what was queued when it came, and nothing later: a
// producer that never pauses cannot hold it back; afterwards it is refused.
TEST_F(ShutdownTest, EndlessProducerDoesNotHoldTheStopBack)
{
    staging.AddPlugin("plugins", "sink.so");
    ProbeBehaviour sink = Probe(0x1);
    sink.acceptsWrite = true;
    sink.masks[1] = ~0ULL;
    Probes().Set("sink.so", sink);
    Start();

    std::atomic<bool> refused{false};
    std::thread producer([&refused] {
        const char payload[64] = {};
        while (RaiseEvent(MakeEvent(0x9, EVF_CATEGORY_1, 0x1, payload, sizeof(payload))) == EVR_OK) {
        }
        refused = true;
    });
    ASSERT_TRUE(Entered("sink.so", kWrite));
    Stop();
    producer.join();
    EXPECT_TRUE(refused.load());
}

}  // namespace
