// Plugins that break the rules in ways the core can survive: releasing under
// another plugin's identifier or with pointers that were never handed out,
// and plugins whose own threads raise events from their Load until their
// Unload, through a slow start and through the whole stop.
#include "reliability_support.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace reliability {
namespace {

const uint64_t kVictim = 0x21;
const uint64_t kThief = 0x22;

int Release(uint64_t holder, const void* buffer) { return RaiseEvent(MakeEvent(holder, EVF_RELEASE, 0, buffer)); }

class ReliabilityHostilePlugins : public ReliabilityTest {};

// Identifiers in releases are the sender's word: a release naming another
// plugin drops that plugin's hold. The buffer is still freed once, when its
// last hold goes, and whatever the robbed plugin releases later is a stray.
TEST_F(ReliabilityHostilePlugins, ReleaseUnderAnotherPluginsIdentifierDropsOnlyThatHold)
{
    AddProbe("victim.so", Keeper(kVictim, 1));
    AddProbe("thief.so", Keeper(kThief, 1));
    StartCore();
    const char text[] = "shared payload";
    ASSERT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x99, EVF_CATEGORY_1, 0x5, text, sizeof(text))));
    ASSERT_TRUE(Drain());
    const auto writes = Probes().Calls("victim.so", kWrite);
    const auto delivered = std::find_if(writes.begin(), writes.end(),
                                        [](const ProbeCall& call) { return call.source == 0x99; });
    ASSERT_NE(writes.end(), delivered);
    const char* buffer = static_cast<const char*>(delivered->data);
    ASSERT_TRUE(Eventually([this] { return Core().HeldBuffers() == 2; }));

    // Pointers that were never handed out, whoever names them, free nothing.
    const void* wild[] = {buffer + 1, buffer + sizeof(text), text, reinterpret_cast<const void*>(1), nullptr};
    for (const void* pointer : wild) {
        for (uint64_t holder : {kThief, kVictim, uint64_t(CORE_ID)})
            EXPECT_EQ(EVR_OK, Release(holder, pointer));
    }
    EXPECT_EQ(2u, Core().HeldBuffers());

    EXPECT_EQ(EVR_OK, Release(kVictim, buffer));  // raised by the thief
    EXPECT_EQ(1u, Core().HeldBuffers());
    EXPECT_EQ(EVR_OK, Release(kVictim, buffer));  // the victim's own, now a stray
    EXPECT_EQ(1u, Core().HeldBuffers());
    EXPECT_EQ(EVR_OK, Release(kThief, buffer));
    EXPECT_EQ(0u, Core().HeldBuffers());
    EXPECT_TRUE(Eventually([] { return copies::StillAllocated().empty(); }));
    EXPECT_EQ(EVR_OK, Release(kThief, buffer));  // freed once only
    EXPECT_EQ(EVR_OK, Release(kVictim, buffer));
}

// A plugin thread that raises events from the plugin's Load until its Unload.
class Chatter {
public:
    void Start()
    {
        m_thread = std::thread([this] {
            for (uint64_t n = 0; !Stopping(); ++n) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_begun = n + 1;
                }
                const std::string payload = std::to_string(n);
                const int result = RaiseEvent(MakeEvent(0x31, EVF_CATEGORY_1, n, payload.data(),
                                                        static_cast<int32_t>(payload.size())));
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_results.push_back(result);
                }
                m_changed.notify_all();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_thread.join();
    }
    // Waits until `more` events have been raised that began after this call.
    bool AwaitMore(size_t more)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const size_t target = m_begun + more;
        return m_changed.wait_for(lock, kPatience, [&] { return m_results.size() >= target; });
    }
    // How many events had begun to be raised; one of them may still be on its way.
    size_t Begun()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_begun;
    }
    std::vector<int> Results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_results;
    size_t m_begun = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// The core takes events from the first Load to the last Unload. What is
// raised while a slow Open holds up the start is delivered once the core
// runs; what is raised after delivery stopped is freed undelivered.
TEST_F(ReliabilityHostilePlugins, PluginThreadRaisingFromLoadToUnloadThroughASlowOpenAndTheStop)
{
    const size_t threadsBefore = BaselineThreadCount();
    auto chatter = std::make_shared<Chatter>();
    auto begunBeforeClose = std::make_shared<size_t>(0);
    ProbeBehaviour chatty = Probe(0x31);
    chatty.hook = [chatter, begunBeforeClose](const ProbeCall& call, void*, void*) {
        if (call.entry == kLoad)
            chatter->Start();
        if (call.entry == kClose) {
            *begunBeforeClose = chatter->Begun();
            EXPECT_TRUE(chatter->AwaitMore(3));  // raised after delivery stopped
        }
        if (call.entry == kUnload)
            chatter->Stop();
    };
    ProbeBehaviour slow = Probe(0x32);
    slow.hook = [chatter](const ProbeCall& call, void*, void*) {
        if (call.entry == kOpen) {
            EXPECT_TRUE(chatter->AwaitMore(20));
        }
    };
    ProbeBehaviour listener = Probe(0x33);
    listener.acceptsWrite = true;
    listener.masks[1] = ~0ULL;
    AddProbe("a_chatty.so", chatty);  // loaded first, so its thread runs through the other loads and opens
    AddProbe("b_slow.so", slow);
    AddProbe("c_listener.so", listener);
    StartCore();
    ASSERT_TRUE(Drain());
    Stop();

    const std::vector<int> results = chatter->Results();
    ASSERT_GE(results.size(), 23u);
    for (size_t n = 0; n < results.size(); ++n)
        ASSERT_EQ(EVR_OK, results[n]) << "event " << n;
    // Delivered: the first events in the order raised, at least all those
    // before the drain, none twice, and nothing after the listener closed.
    std::vector<std::string> delivered;
    const auto closed = Probes().Calls("c_listener.so", kClose);
    ASSERT_EQ(1u, closed.size());
    for (const auto& write : Probes().Calls("c_listener.so", kWrite)) {
        if (write.source != 0x31)
            continue;
        delivered.push_back(write.payload);
        EXPECT_LT(write.sequence, closed[0].sequence);
    }
    ASSERT_GE(delivered.size(), 20u);
    EXPECT_LE(delivered.size(), *begunBeforeClose);
    EXPECT_LE(*begunBeforeClose + 3, results.size());
    for (size_t n = 0; n < delivered.size(); ++n)
        ASSERT_EQ(std::to_string(n), delivered[n]);
    EXPECT_EQ(0u, Core().QueuedEvents());
    EXPECT_EQ(0u, Core().HeldBuffers());
    EXPECT_TRUE(copies::StillAllocated().empty());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; }));
}

}  // namespace
}  // namespace reliability
