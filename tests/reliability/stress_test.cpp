// Many threads against one core at once: producers, plugins that keep
// payloads and give them back later from threads of their own, providers
// serving read requests that get cancelled, the memory alarm switched on and
// off, and payload copies that now and then cannot be made. Once it is all
// over, every accepted event reached each plugin it was meant for exactly
// once and in its producer's order, every payload copy is gone, and no
// provider and no thread is left behind.
#include "reliability_support.h"

#include <test_points.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace reliability {
namespace {

const int kProducers = 4;
const uint64_t kEventsPerProducer = 3000;
const int kRequests = 18;
const uint64_t kEventsPerRead = 30;
const unsigned kFailEvery = 53;  // one payload copy in so many cannot be made

const uint64_t kSinkId = 0x11, kKeeperAId = 0x12, kKeeperBId = 0x13, kProviderId = 0x14;
const uint64_t kFirstProducer = 0x100;
const uint64_t kFirstRequest = 0x500;
// Provider streams are told apart by the Read call that raised them.
const uint64_t kProviderStreams = 0x14ULL << 32;

// Every payload begins with the stamp of its event: the stream that raised
// it and its place in that stream. Events without payload carry the same in
// their source and identifier.
const char kMagic[4] = {'S', 'T', 'R', 'S'};
struct Stamp {
    uint64_t stream = 0;
    uint64_t seq = 0;
    bool operator<(const Stamp& other) const
    {
        return stream != other.stream ? stream < other.stream : seq < other.seq;
    }
    bool operator==(const Stamp& other) const { return stream == other.stream && seq == other.seq; }
};

std::string Payload(const Stamp& stamp)
{
    std::string payload(kMagic, sizeof(kMagic));
    payload.append(reinterpret_cast<const char*>(&stamp), sizeof(stamp));
    payload.append(stamp.seq % 97, 'x');  // sizes vary
    return payload;
}

bool StampOf(const std::string& payload, Stamp& stamp)
{
    if (payload.size() < sizeof(kMagic) + sizeof(stamp) || payload.compare(0, sizeof(kMagic), kMagic, 4) != 0)
        return false;
    memcpy(&stamp, payload.data() + sizeof(kMagic), sizeof(stamp));
    return true;
}

std::string Places(const std::vector<Stamp>& stamps)
{
    std::string places;
    for (const Stamp& stamp : stamps)
        places += (places.empty() ? "" : " ") + std::to_string(stamp.seq);
    return "[" + places + "]";
}

// The kinds of producer event, by sequence number, and who gets each.
enum Kind { kCategory1, kCategory3, kBroadcast, kControl, kBothNoPayload, kLiveFrame, kKinds };

Kind KindOf(uint64_t seq) { return static_cast<Kind>(seq % kKinds); }

bool Reaches(Kind kind, uint64_t plugin)
{
    switch (kind) {
    case kCategory1:
    case kBothNoPayload:
        return plugin == kSinkId || plugin == kKeeperAId || plugin == kKeeperBId;
    case kCategory3:
        return plugin == kKeeperAId;
    case kBroadcast:
    case kControl:
        return true;  // through IOCTL, subscribed or not
    case kLiveFrame:
        return plugin == kSinkId;
    default:
        return false;
    }
}

_EventParmsIn ProducerEvent(uint64_t source, uint64_t seq, const std::string& payload)
{
    const Kind kind = KindOf(seq);
    const uint64_t flags[kKinds] = {EVF_CATEGORY_1, EVF_CATEGORY_3, EVF_BROADCAST, EVF_CONTROL,
                                    EVF_CATEGORY_1 | EVF_CATEGORY_3, EVF_CATEGORY_0};
    const uint64_t eventId = kind == kLiveFrame ? EVENT_ID_LIVE_STREAM | seq : seq;
    _EventParmsIn event = kind == kBothNoPayload
                              ? MakeEvent(source, flags[kind], eventId)
                              : MakeEvent(source, flags[kind], eventId, payload.data(),
                                          static_cast<int32_t>(payload.size()));
    event.keyFrame = kind == kLiveFrame && seq % 4 == 1;
    return event;
}

// What every party noted while the core ran.
struct Ledger {
    // Provider payloads some keeper holds, by buffer: the payload and how
    // many keepers hold it.
    std::map<const void*, std::pair<Stamp, int>> providerPayloadsHeld;
    // Deliveries of a provider payload while another of its stream was still
    // held: more than one payload of that provider in flight.
    size_t secondInFlight = 0;

    std::mutex mutex;
    // Accepted events of each stream, in the order they were raised, with
    // the plugins they were meant for.
    std::map<uint64_t, std::vector<std::pair<uint64_t, std::vector<uint64_t>>>> accepted;
    std::map<uint64_t, std::vector<Stamp>> delivered;  // per plugin id, in delivery order
    size_t raised = 0;
    size_t refused = 0;
    size_t readCalls = 0;
    size_t leftToTheCore = 0;

    void Raised(const Stamp& stamp, int result, const std::function<bool(uint64_t)>& reaches)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++raised;
        if (result != EVR_OK) {
            ++refused;
            return;
        }
        std::vector<uint64_t> plugins;
        for (uint64_t id : {kSinkId, kKeeperAId, kKeeperBId, kProviderId}) {
            if (reaches(id))
                plugins.push_back(id);
        }
        accepted[stamp.stream].emplace_back(stamp.seq, plugins);
    }

    void Delivered(uint64_t plugin, const Stamp& stamp)
    {
        std::lock_guard<std::mutex> lock(mutex);
        delivered[plugin].push_back(stamp);
        for (const auto& held : providerPayloadsHeld) {
            if (stamp.stream >= kProviderStreams && held.second.first.stream == stamp.stream &&
                !(held.second.first == stamp))
                ++secondInFlight;
        }
    }

    void Kept(const void* buffer, const Stamp& stamp)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stamp.stream < kProviderStreams)
            return;
        auto& held = providerPayloadsHeld[buffer];
        held.first = stamp;
        ++held.second;
    }

    // Noted before the release is raised: once raised, the buffer may be
    // freed and the provider's next payload delivered at once.
    void GivenBack(const void* buffer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto held = providerPayloadsHeld.find(buffer);
        if (held != providerPayloadsHeld.end() && --held->second.second == 0)
            providerPayloadsHeld.erase(held);
    }

    // Per plugin, what it must have been handed: each stream's accepted
    // events meant for it, in order. Streams interleave freely.
    std::vector<Stamp> Expected(uint64_t plugin, uint64_t stream)
    {
        std::vector<Stamp> expected;
        for (const auto& event : accepted[stream]) {
            if (std::find(event.second.begin(), event.second.end(), plugin) != event.second.end())
                expected.push_back({stream, event.first});
        }
        return expected;
    }

    // What a plugin was handed, per stream, in the order it arrived.
    std::map<uint64_t, std::vector<Stamp>> DeliveredByStream(uint64_t plugin)
    {
        std::map<uint64_t, std::vector<Stamp>> byStream;
        for (const Stamp& stamp : delivered[plugin])
            byStream[stamp.stream].push_back(stamp);
        return byStream;
    }
};

// A plugin's own thread that gives back kept buffers a little later.
class Releaser {
public:
    Releaser(uint64_t id, Ledger& ledger) : m_id(id), m_ledger(ledger) {}

    void Start() { m_thread = std::thread([this] { Run(); }); }
    // A buffer kept for good is never given back by the thread.
    void Keep(void* buffer, bool forGood)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (forGood ? m_forGood : m_held).push_back(buffer);
        m_changed.notify_one();
    }
    // Ends the thread; returns what it still held.
    std::deque<void*> Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_changed.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.insert(m_held.end(), m_forGood.begin(), m_forGood.end());
        return std::move(m_held);
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            m_changed.wait(lock, [this] { return m_stopping || !m_held.empty(); });
            if (m_stopping)
                break;
            void* buffer = m_held.front();
            m_held.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            m_ledger.GivenBack(buffer);
            const _EventParmsIn release = MakeEvent(m_id, EVF_RELEASE, 0, buffer);
            RaiseEvent(release);
            lock.lock();
        }
    }

    const uint64_t m_id;
    Ledger& m_ledger;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<void*> m_held;
    std::deque<void*> m_forGood;
    bool m_stopping = false;
    std::thread m_thread;
};

// Runs with every thread jostled at the core's test points, by a generator
// seeded with the parameter, so that each seed tries other interleavings.
class ReliabilityStress : public ReliabilityTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override
    {
        ReliabilityTest::SetUp();
        pt::test_points::Perturb(GetParam());
        ProbeBehaviour sink = Probe(kSinkId);
        sink.acceptsWrite = true;
        sink.masks[0] = sink.masks[1] = ~0ULL;
        sink.hook = Recorder(kSinkId, nullptr, nullptr);
        AddProbe("sink.so", sink);

        // Keeper A gives back in Close what its thread did not. Keeper B
        // keeps some producer payloads for good and leaves them to the
        // core; a provider payload kept for good would stall its provider.
        ProbeBehaviour keeperA = Probe(kKeeperAId);
        keeperA.acceptsWrite = true;
        keeperA.masks[1] = keeperA.masks[3] = ~0ULL;
        keeperA.hook = Recorder(kKeeperAId, &releaserA, [](const Stamp& stamp) {
            return stamp.seq % 3 == 0 ? kKeep : kPass;
        });
        AddProbe("keeper_a.so", keeperA);
        ProbeBehaviour keeperB = Probe(kKeeperBId);
        keeperB.acceptsWrite = true;
        keeperB.masks[1] = ~0ULL;
        keeperB.hook = Recorder(kKeeperBId, &releaserB, [](const Stamp& stamp) {
            if (stamp.seq % 4 != 1)
                return kPass;
            return stamp.stream < kProviderStreams && stamp.seq % 8 == 1 ? kKeepForGood : kKeep;
        });
        AddProbe("keeper_b.so", keeperB);

        ProbeBehaviour provider = Probe(kProviderId);
        provider.acceptsRead = true;
        provider.masks[2] = ~0ULL;
        auto record = Recorder(kProviderId, nullptr, nullptr);
        provider.hook = [this, record](const ProbeCall& call, void* in, void* out) {
            if (call.entry == kRead && call.request != 0)
                Serve(call.request);
            else
                record(call, in, out);
        };
        AddProbe("provider.so", provider);
    }

    // A hook that notes every stamped delivery and, for a keeper, keeps the
    // payloads `keeps` picks and hands them to its releaser, which its Open
    // starts and its Close stops.
    enum Keeping { kPass, kKeep, kKeepForGood };
    std::function<void(const ProbeCall&, void*, void*)> Recorder(uint64_t id, Releaser* releaser,
                                                                 std::function<Keeping(const Stamp&)> keeps)
    {
        return [this, id, releaser, keeps](const ProbeCall& call, void*, void* out) {
            if (releaser && call.entry == kOpen)
                releaser->Start();
            if (releaser && call.entry == kClose) {
                std::deque<void*> left = releaser->Stop();
                if (id == kKeeperAId) {
                    for (void* buffer : left) {
                        ledger.GivenBack(buffer);
                        RaiseEvent(MakeEvent(id, EVF_RELEASE, 0, buffer));
                    }
                } else {
                    std::lock_guard<std::mutex> lock(ledger.mutex);
                    ledger.leftToTheCore += left.size();
                }
            }
            const bool delivery = call.entry == kWrite || (call.entry == kIoctl && call.code != IOCTL_WORKER);
            if (!delivery || call.source == CORE_ID)
                return;
            Stamp stamp;
            if (!StampOf(call.payload, stamp)) {
                if (call.entry != kWrite || call.source < kFirstProducer)
                    return;  // the core's own documents, drain markers
                stamp = {call.source, call.eventId & 0xFFFFFF};
            }
            ledger.Delivered(id, stamp);
            const Keeping keeping = keeps && call.data ? keeps(stamp) : kPass;
            if (keeping != kPass) {
                if (call.entry == kWrite)
                    static_cast<_PIWriteOut*>(out)->keep = 1;
                else
                    static_cast<_PIIoctlOut*>(out)->keep = 1;
                ledger.Kept(call.data, stamp);
                releaser->Keep(const_cast<void*>(call.data), keeping == kKeepForGood);
            }
        };
    }

    // The provider's Read: payload events for the request, each waiting for
    // the one before to be freed, until done or refused for good.
    void Serve(uint64_t request)
    {
        uint64_t stream = 0;
        {
            std::lock_guard<std::mutex> lock(ledger.mutex);
            stream = kProviderStreams | ++ledger.readCalls;
        }
        for (uint64_t seq = 0; seq < kEventsPerRead; ++seq) {
            const std::string payload = Payload({stream, seq});
            const int result = RaiseEvent(MakeEvent(kProviderId, EVF_CATEGORY_1, 0x5, payload.data(),
                                                    static_cast<int32_t>(payload.size()), request));
            ledger.Raised({stream, seq}, result, [](uint64_t plugin) { return Reaches(kCategory1, plugin); });
        }
    }

    // Raises `count` events, or fewer once `enough` is set; a paced producer
    // pauses now and then, so that it is still at work when the core stops.
    void Produce(int producer, uint64_t count, const std::atomic<bool>& enough, bool paced)
    {
        const uint64_t source = kFirstProducer + static_cast<uint64_t>(producer);
        for (uint64_t seq = 0; seq < count && !enough.load(); ++seq) {
            if (paced && seq % 64 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::string payload = Payload({source, seq});
            const int result = RaiseEvent(ProducerEvent(source, seq, payload));
            ledger.Raised({source, seq}, result, [seq](uint64_t plugin) { return Reaches(KindOf(seq), plugin); });
        }
    }

    // Read requests one after another; every third is cancelled while its
    // provider is still at work.
    void Request()
    {
        for (int n = 0; n < kRequests; ++n) {
            const uint64_t request = kFirstRequest + static_cast<uint64_t>(n);
            EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CATEGORY_2, 0x5, nullptr, 0, request)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (n % 3 == 2) {
                EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0, EVF_CANCEL_READ, 0, nullptr, 0, request)));
            }
        }
    }

    void TearDown() override
    {
        pt::test_points::Reset();
        ReliabilityTest::TearDown();
    }

    Ledger ledger;
    Releaser releaserA{kKeeperAId, ledger};
    Releaser releaserB{kKeeperBId, ledger};
};

TEST_P(ReliabilityStress, EveryAcceptedEventIsDeliveredOnceInOrderAndEverythingIsGivenBack)
{
    const size_t threadsBefore = BaselineThreadCount();
    StartCore();
    copies::FailEvery(kFailEvery);

    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    const std::atomic<bool> never{false};
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([this, p, &never] { Produce(p, kEventsPerProducer, never, false); });
    threads.emplace_back([this] { Request(); });
    std::thread toggler([this, &producing] {
        // Each low reading closes the live streams. The readings are too
        // close together for an all-clear message until the last one.
        long now = 1700000000;
        for (bool low = true; producing.load(); low = !low) {
            Core().Throttle(low, now += 40);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Core().Throttle(false, now + 100);
    });
    for (auto& thread : threads)
        thread.join();
    producing = false;
    toggler.join();

    // Providers finish once the keepers' threads have given their payloads
    // back, or once their request was cancelled.
    ASSERT_TRUE(Eventually([this] { return Core().RunningWorkerCalls() == 0; }, kPatience));
    copies::FailEvery(0);
    ASSERT_TRUE(Drain());
    // Keeper B still holds copies: the check after the stop can see them.
    EXPECT_EQ(copies::CanTell(), !copies::StillAllocated().empty());
    Stop();

    EXPECT_EQ(0u, Core().ProviderCount());
    EXPECT_EQ(0u, Core().HeldBuffers());
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before the start";
    EXPECT_TRUE(copies::StillAllocated().empty()) << copies::StillAllocated().size() << " payload copies never freed";

    std::lock_guard<std::mutex> lock(ledger.mutex);
    EXPECT_EQ(static_cast<size_t>(kRequests), ledger.readCalls);
    for (uint64_t plugin : {kSinkId, kKeeperAId, kKeeperBId, kProviderId}) {
        std::map<uint64_t, std::vector<Stamp>> delivered = ledger.DeliveredByStream(plugin);
        for (const auto& stream : ledger.accepted) {
            const std::vector<Stamp> expected = ledger.Expected(plugin, stream.first);
            EXPECT_TRUE(expected == delivered[stream.first])
                << "plugin 0x" << std::hex << plugin << " stream 0x" << stream.first << std::dec
                << ": expected " << Places(expected) << ", delivered " << Places(delivered[stream.first]);
            delivered.erase(stream.first);
        }
        EXPECT_TRUE(delivered.empty()) << "plugin 0x" << std::hex << plugin << " got events nobody raised";
    }
    // The figures of the run, for the record.
    std::printf("stress: %zu events raised, %zu refused, %zu payload copies made, %zu failed on purpose, "
                "%zu read calls, %zu kept buffers left to the core\n",
                ledger.raised, ledger.refused, copies::Made(), copies::Failed(), ledger.readCalls,
                ledger.leftToTheCore);
    // Every kind of outcome happened at least once, or the run tested less
    // than it claims.
    EXPECT_GT(copies::Failed(), 0u);
    EXPECT_GT(ledger.refused, copies::Failed());
    EXPECT_GT(ledger.leftToTheCore, 0u);
    EXPECT_EQ(0u, ledger.secondInFlight) << "a provider had two payloads in flight";
}

// The core stops while producers, providers and keepers are all at work:
// what was accepted before the stop began reaches every plugin meant for it,
// once and in order; what came later is delivered or freed, never twice and
// never out of order; no plugin is called once its Unload has begun.
TEST_P(ReliabilityStress, StopUnderLoadDeliversWhatWasAcceptedBeforeIt)
{
    const size_t threadsBefore = BaselineThreadCount();
    StartCore();
    std::atomic<bool> stopped{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([this, p, &stopped] { Produce(p, kEventsPerProducer, stopped, true); });
    threads.emplace_back([this] { Request(); });
    ASSERT_TRUE(Eventually([this] {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        return ledger.raised > kEventsPerProducer && ledger.readCalls > 1;
    }));
    std::map<uint64_t, size_t> acceptedBeforeTheStop;
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        for (const auto& stream : ledger.accepted)
            acceptedBeforeTheStop[stream.first] = stream.second.size();
    }
    Stop();
    stopped = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(0u, Core().ProviderCount());
    EXPECT_EQ(0u, Core().HeldBuffers());
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_EQ(0, Core().RunningWorkerCalls());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before the start";
    EXPECT_TRUE(copies::StillAllocated().empty()) << copies::StillAllocated().size() << " payload copies never freed";
    for (const std::string& probe : probes) {
        const auto unloads = Probes().Calls(probe, kUnload);
        ASSERT_EQ(1u, unloads.size()) << probe;
        for (const auto& call : Probes().Calls())
            EXPECT_FALSE(call.plugin == probe && call.sequence > unloads.front().sequence)
                << probe << " called (entry " << call.entry << ") after its Unload";
    }

    std::lock_guard<std::mutex> lock(ledger.mutex);
    for (uint64_t plugin : {kSinkId, kKeeperAId, kKeeperBId, kProviderId}) {
        std::map<uint64_t, std::vector<Stamp>> delivered = ledger.DeliveredByStream(plugin);
        for (const auto& stream : ledger.accepted) {
            const std::vector<Stamp> expected = ledger.Expected(plugin, stream.first);
            const std::vector<Stamp>& got = delivered[stream.first];
            const size_t acceptedBefore = acceptedBeforeTheStop[stream.first];
            size_t due = 0;  // of those accepted before the stop, the ones meant for this plugin
            for (size_t n = 0; n < acceptedBefore; ++n) {
                const auto& plugins = stream.second[n].second;
                due += std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
            }
            const bool prefix = got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin());
            EXPECT_TRUE(prefix && got.size() >= due)
                << "plugin 0x" << std::hex << plugin << " stream 0x" << stream.first << std::dec << ": " << due
                << " due of " << expected.size() << " accepted, " << got.size() << " delivered"
                << (prefix ? "" : ", not in the order raised");
            delivered.erase(stream.first);
        }
        EXPECT_TRUE(delivered.empty()) << "plugin 0x" << std::hex << plugin << " got events nobody raised";
    }
    EXPECT_EQ(0u, ledger.secondInFlight) << "a provider had two payloads in flight";
    std::printf("stop under load: %zu events raised, %zu refused, %zu read calls\n", ledger.raised, ledger.refused,
                ledger.readCalls);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReliabilityStress, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace reliability
