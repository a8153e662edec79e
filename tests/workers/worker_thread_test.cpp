// Plugin entries the core runs on threads of their own: the worker call and
// read-request deliveries, with their records, payload copies and provider
// registration.
#include "support/core_test_helpers.h"
#include "workers/subscription.h"
#include "support/core_fixture.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using coretest::CallsOf;
using coretest::Counter;
using coretest::Gate;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// A read request reaches a plugin whose mask of a flagged category holds the
// identifier with its class bit moved down one place.
const uint64_t kRequestEventId = 0x1000005;
const uint64_t kRequestMask = 0x800005;

// Raises a read request as a plugin would: source 0.
int RaiseReadRequest(uint64_t request, const void* data, int32_t length)
{
    return RaiseEvent(MakeEvent(0, EVF_CATEGORY_1, kRequestEventId, data, length, request));
}

ProbeBehaviour Reader(uint64_t id)
{
    ProbeBehaviour behaviour;
    behaviour.id = id;
    behaviour.acceptsRead = true;
    behaviour.masks[1] = kRequestMask;
    return behaviour;
}

// What a plugin saw of its IOCTL code 1 call, beyond what the probe records.
struct WorkerView {
    _PIIoctlIn in{};
    _PIIoctlOut out{};
};

}  // namespace

TEST(RequestFormTest, MatchesTheMaskUsedHere)
{
    EXPECT_EQ(kRequestMask, zq::workers::RequestForm(kRequestEventId));
}

TEST_F(CoreTest, WorkerCallStartsBeforeOpenOnAThreadOfItsOwn)
{
    staging.AddPlugin("plugins", "w.so");
    staging.AddPlugin("plugins", "x.so");
    ProbeBehaviour w = Probe(0x10);
    w.wantsWorker = true;
    auto view = std::make_shared<WorkerView>();
    auto workerEntered = std::make_shared<Counter>();
    w.hook = [view, workerEntered](const ProbeCall& call, void* in, void* out) {
        if (call.entry == kIoctl && call.code == IOCTL_WORKER) {
            view->in = *static_cast<_PIIoctlIn*>(in);
            view->out = *static_cast<_PIIoctlOut*>(out);
            workerEntered->Add();
        }
    };
    // x.so loads after w.so and before anything is opened. Holding the main
    // thread there until the worker call arrives orders that call before
    // w.so's Open, however the threads are scheduled; a core that started
    // the worker any later would leave this wait to time out.
    ProbeBehaviour x = Probe(0x20);
    auto workerBeforeOpen = std::make_shared<bool>(false);
    x.hook = [workerEntered, workerBeforeOpen](const ProbeCall& call, void*, void*) {
        if (call.entry == kLoad)
            *workerBeforeOpen = workerEntered->WaitUntilAtLeast(1);
    };
    Probes().Set("w.so", w);
    Probes().Set("x.so", x);
    Start();
    EXPECT_TRUE(*workerBeforeOpen);

    std::vector<ProbeCall> workers;
    for (const auto& call : CallsOf(kIoctl)) {
        if (call.code == IOCTL_WORKER)
            workers.push_back(call);
    }
    ASSERT_EQ(1u, workers.size());
    const ProbeCall& worker = workers[0];
    const auto opens = Probes().Calls("w.so", kOpen);
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("w.so", worker.plugin);
    EXPECT_LT(worker.sequence, opens[0].sequence);
    EXPECT_FALSE(pthread_equal(worker.thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(opens[0].thread, pthread_self()));

    ASSERT_EQ(1, workerEntered->Value());
    EXPECT_EQ(40u, view->in.size);
    EXPECT_EQ(1u, view->in.version);
    EXPECT_EQ(1u, view->in.code);
    EXPECT_EQ(8u, view->in.block.size);
    EXPECT_EQ(1u, view->in.block.version);
    EXPECT_EQ(0, view->in.block.length);
    EXPECT_EQ(nullptr, view->in.block.data);
    EXPECT_EQ(28u, view->out.size);
    EXPECT_EQ(1u, view->out.version);
    EXPECT_EQ(1u, view->out.code);
    EXPECT_EQ(8u, view->out.block.size);
    EXPECT_EQ(1u, view->out.block.version);
}

// The worker call is meant to run until the plugin is unloaded: the core
// must reach Unload without waiting for it, and the plugin ends it there.
TEST_F(CoreTest, LongRunningWorkerIsEndedByThePluginsUnload)
{
    const std::string path = staging.AddPlugin("plugins", "w.so");
    // Our own reference keeps the code mapped for the instant the worker
    // thread needs to leave it after Unload has returned.
    void* pin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, pin) << dlerror();
    ProbeBehaviour w = Probe(0x10);
    w.wantsWorker = true;
    auto stop = std::make_shared<Gate>();
    auto workerDone = std::make_shared<Gate>();
    auto stoppedByUnload = std::make_shared<bool>(false);
    auto unloadSawWorkerEnd = std::make_shared<bool>(false);
    w.hook = [=](const ProbeCall& call, void*, void*) {
        if (call.entry == kIoctl && call.code == IOCTL_WORKER) {
            *stoppedByUnload = stop->Wait();
            workerDone->Open();
        } else if (call.entry == kUnload) {
            stop->Open();
            *unloadSawWorkerEnd = workerDone->Wait();
        }
    };
    Probes().Set("w.so", w);
    Start();
    ASSERT_TRUE(coretest::WaitForCall(
        [](const ProbeCall& call) { return call.entry == kIoctl && call.code == IOCTL_WORKER; }));
    Stop();
    EXPECT_TRUE(*stoppedByUnload);
    EXPECT_TRUE(*unloadSawWorkerEnd);
    EXPECT_THAT(coretest::Lifecycle("w.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
    // The pin is left in place: the thread's last instructions in the
    // library cannot be awaited from here.
}

TEST_F(CoreTest, TwoReadRequestsToOnePluginRunAtOnce)
{
    staging.AddPlugin("plugins", "r.so");
    ProbeBehaviour r = Reader(0x10);
    auto inside = std::make_shared<Counter>();
    auto done = std::make_shared<Counter>();
    auto bothInside = std::make_shared<std::map<uint64_t, bool>>();
    auto mutex = std::make_shared<std::mutex>();
    r.hook = [=](const ProbeCall& call, void*, void*) {
        if (call.entry != kRead || call.request == 0)
            return;  // the scheduler's standing read
        inside->Add();
        const bool met = inside->WaitUntilAtLeast(2);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            (*bothInside)[call.request] = met;
        }
        done->Add();
    };
    Probes().Set("r.so", r);
    Start();

    const char payload[] = "request payload";
    EXPECT_EQ(EVR_OK, RaiseReadRequest(101, payload, sizeof(payload)));
    EXPECT_EQ(EVR_OK, RaiseReadRequest(102, nullptr, 0));
    ASSERT_TRUE(done->WaitUntilAtLeast(2));
    ASSERT_TRUE(Eventually([&] { return Core().ProviderCount() == 0; }));
    {
        std::lock_guard<std::mutex> lock(*mutex);
        EXPECT_TRUE((*bothInside)[101]);
        EXPECT_TRUE((*bothInside)[102]);
    }

    std::map<uint64_t, ProbeCall> reads;
    for (const auto& call : Probes().Calls("r.so", kRead)) {
        if (call.request != 0)
            reads[call.request] = call;
    }
    ASSERT_EQ(2u, reads.size());
    EXPECT_FALSE(pthread_equal(reads[101].thread, reads[102].thread));
    for (auto& entry : reads) {
        SCOPED_TRACE(entry.first);
        const ProbeCall& call = entry.second;
        EXPECT_FALSE(pthread_equal(call.thread, pthread_self()));
        EXPECT_EQ(40u, call.inSize);
        EXPECT_EQ(1u, call.inVersion);
        EXPECT_EQ(1, call.async);
        EXPECT_EQ(32u, call.outSize);
        EXPECT_EQ(1u, call.outVersion);
    }
    EXPECT_EQ(static_cast<int32_t>(sizeof(payload)), reads[101].length);
    EXPECT_EQ(std::string(payload, sizeof(payload)), reads[101].payload);
    // No data, no copy.
    EXPECT_EQ(0, reads[102].length);
    EXPECT_EQ(nullptr, reads[102].data);
}

// The caller owns its buffer again as soon as the event call returns.
TEST_F(CoreTest, ReadSeesItsOwnCopyOfTheRequestPayload)
{
    staging.AddPlugin("plugins", "r.so");
    ProbeBehaviour r = Reader(0x10);
    auto overwritten = std::make_shared<Gate>();
    auto done = std::make_shared<Gate>();
    auto seen = std::make_shared<std::string>();
    auto seenAt = std::make_shared<const void*>(nullptr);
    auto waited = std::make_shared<bool>(false);
    r.hook = [=](const ProbeCall& call, void* in, void*) {
        if (call.entry != kRead || call.request != 301)
            return;
        *waited = overwritten->Wait();
        const auto* read = static_cast<const _PIReadIn*>(in);
        seen->assign(static_cast<const char*>(read->data), static_cast<size_t>(read->length));
        *seenAt = read->data;
        done->Open();
    };
    Probes().Set("r.so", r);
    Start();

    char buffer[] = "original bytes";
    EXPECT_EQ(EVR_OK, RaiseReadRequest(301, buffer, sizeof(buffer)));
    memset(buffer, 'X', sizeof(buffer));
    overwritten->Open();
    ASSERT_TRUE(done->Wait());
    ASSERT_TRUE(Eventually([&] { return Core().ProviderCount() == 0; }));
    EXPECT_TRUE(*waited);
    EXPECT_EQ(std::string("original bytes", sizeof(buffer)), *seen);
    EXPECT_NE(static_cast<const void*>(buffer), *seenAt);
}

// A Read call with a request is that request's provider exactly while it
// runs; the standing read (request 0) never is.
TEST_F(CoreTest, ProviderRegistrationLastsAsLongAsTheReadCall)
{
    staging.AddPlugin("plugins", "r.so");
    ProbeBehaviour r = Reader(0x10);
    dvrcore* running = &Core();
    auto mutex = std::make_shared<std::mutex>();
    auto providersSeen = std::make_shared<std::map<uint64_t, size_t>>();
    auto raisedInside = std::make_shared<int>(-100);
    auto returned = std::make_shared<Counter>();
    r.hook = [=](const ProbeCall& call, void*, void*) {
        if (call.entry != kRead)
            return;
        const size_t providers = running->ProviderCount();
        if (call.request != 0)
            *raisedInside = RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x5, nullptr, 0, call.request));
        {
            std::lock_guard<std::mutex> lock(*mutex);
            (*providersSeen)[call.request] = providers;
        }
        returned->Add();
    };
    Probes().Set("r.so", r);
    Start();
    // The standing read comes first, alone.
    ASSERT_TRUE(returned->WaitUntilAtLeast(1));
    EXPECT_EQ(0u, Core().ProviderCount());

    EXPECT_EQ(EVR_OK, RaiseReadRequest(401, nullptr, 0));
    ASSERT_TRUE(returned->WaitUntilAtLeast(2));
    ASSERT_TRUE(Eventually([&] { return Core().ProviderCount() == 0; }));
    {
        std::lock_guard<std::mutex> lock(*mutex);
        EXPECT_EQ(0u, (*providersSeen)[0]);
        EXPECT_EQ(1u, (*providersSeen)[401]);
    }
    // Inside the call the thread may hand over events for its request;
    // once it has returned, nobody may.
    EXPECT_EQ(EVR_OK, *raisedInside);
    EXPECT_EQ(EVR_REFUSED, RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x5, nullptr, 0, 401)));
    EXPECT_THAT(CallsOf(kSeek), ::testing::IsEmpty());
}
