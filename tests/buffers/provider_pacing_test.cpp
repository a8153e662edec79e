// Provider pacing on its own: threads that serve read requests, hand over
// payloads and are cancelled, with no core around them.
#include "buffers/provider_pacing.h"
#include "support/eventually.h"

#include <dvrplugin.h>
#include <gtest/gtest.h>
#include <test_points.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The result the router gives the provider for each outcome of a hand-over.
int Result(ProviderPacing::Paced paced) { return paced == ProviderPacing::Paced::kHandedOver ? EVR_OK : EVR_REFUSED; }

const auto kPatience = std::chrono::seconds(10);
const char* const kAboutToWait = "provider: about to wait";

uint64_t CallingThread() { return static_cast<uint64_t>(pthread_self()); }

// A thread that serves one read request: registered with the pacing for its
// whole life, it runs what the test hands it, one task at a time.
class Provider {
public:
    Provider(ProviderPacing& pacing, uint64_t request)
        : m_pacing(pacing), m_request(request), m_thread([this] { Serve(); })
    {
    }
    // Cancels its request first, so that a hand-over a failed test left
    // waiting ends.
    ~Provider()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_pacing.Cancel(m_request);
        m_thread.join();
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    std::future<int> Run(std::function<int()> task)
    {
        std::packaged_task<int()> packaged(std::move(task));
        std::future<int> result = packaged.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(packaged));
        }
        m_changed.notify_all();
        return result;
    }
    // Hands `payload` over on the provider's thread.
    std::future<int> HandOver(char* payload)
    {
        return Run([this, payload] { return Result(m_pacing.HandOver(m_request, payload)); });
    }

private:
    void Serve()
    {
        m_pacing.Register(m_request, CallingThread());
        for (;;) {
            std::packaged_task<int()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_done || !m_tasks.empty(); });
                if (m_tasks.empty())
                    break;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
        m_pacing.Unregister(m_request, CallingThread());
    }

    ProviderPacing& m_pacing;
    const uint64_t m_request;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::packaged_task<int()>> m_tasks;
    bool m_done = false;
    std::thread m_thread;  // last: it starts once everything above is there
};

bool Ready(const std::future<int>& result)
{
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The payload copies the pacing makes and gives back, by address: each must
// go back once, and none may be left.
struct CountingHeap {
    static void* Allocate(size_t bytes)
    {
        void* block = malloc(bytes);
        std::lock_guard<std::mutex> lock(mutex);
        live.insert(block);
        ++made;
        return block;
    }
    static void Release(void* block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (live.erase(block) == 0) {
            ++strayReleases;
            return;
        }
        free(block);
    }

    static std::mutex mutex;
    static std::set<void*> live;
    static size_t made;
    static size_t strayReleases;
};
std::mutex CountingHeap::mutex;
std::set<void*> CountingHeap::live;
size_t CountingHeap::made = 0;
size_t CountingHeap::strayReleases = 0;

// Payloads handed over, waiting for the handler to deliver and free them.
class Deliveries {
public:
    void Add(char* payload)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_payloads.push_back(payload);
        }
        m_changed.notify_one();
    }
    // Frees each payload in turn until Finish(), then what is left.
    void Deliver(ProviderPacing& pacing)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_finished || !m_payloads.empty(); });
            if (m_payloads.empty())
                return;
            char* payload = m_payloads.front();
            m_payloads.pop_front();
            lock.unlock();
            std::this_thread::yield();
            pacing.FreePayload(payload);
            lock.lock();
        }
    }
    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<char*> m_payloads;
    bool m_finished = false;
};

// Read requests served from many threads at once, as when many requests are
// under way: providers come and go, hand payloads over with and without data,
// are cancelled and reopened, while the handler frees what they handed over.
// The table ends empty and every payload copy goes back exactly once.
TEST(ProviderPacingTest, ConcurrentProvidersLeaveAnEmptyTableAndEveryPayloadFreedOnce)
{
    const int kProviders = 6;
    const int kRequests = 100;  // per provider, one after another
    const int kEvents = 6;     // per request; every third without a payload
    const uint64_t kIdentifiers = 4;  // shared, so cancels meet several providers
    ProviderPacing pacing;
    pacing.UseHeap(&CountingHeap::Allocate, &CountingHeap::Release);
    pt::test_points::Perturb(7);

    Deliveries deliveries;
    std::vector<std::thread> handlers;
    for (int n = 0; n < 2; ++n)
        handlers.emplace_back([&] { deliveries.Deliver(pacing); });
    std::atomic<bool> serving{true};
    std::thread canceller([&] {
        for (uint64_t n = 0; serving.load(); ++n) {
            const uint64_t request = 1 + n % kIdentifiers;
            pacing.Cancel(request);
            std::this_thread::yield();
            pacing.Reopen(request);
        }
    });
    std::atomic<int> refused{0};
    std::vector<std::thread> providers;
    for (int p = 0; p < kProviders; ++p) {
        providers.emplace_back([&, p] {
            for (int r = 0; r < kRequests; ++r) {
                const uint64_t request = 1 + static_cast<uint64_t>(p + r) % kIdentifiers;
                pacing.Register(request, CallingThread());
                for (int e = 0; e < kEvents; ++e) {
                    char* payload = e % 3 == 2 ? nullptr : pacing.AllocatePayload(16);
                    if (Result(pacing.HandOver(request, payload)) != EVR_OK) {
                        ++refused;
                        pacing.FreePayload(payload);
                    } else if (payload != nullptr) {
                        deliveries.Add(payload);
                    }
                }
                pacing.Unregister(request, CallingThread());
            }
        });
    }
    for (auto& provider : providers)
        provider.join();
    serving = false;
    canceller.join();
    deliveries.Finish();
    for (auto& handler : handlers)
        handler.join();
    pt::test_points::Perturb(0);

    EXPECT_EQ(0u, pacing.Providers());
    std::lock_guard<std::mutex> lock(CountingHeap::mutex);
    EXPECT_EQ(size_t(kProviders * kRequests * (kEvents - kEvents / 3)), CountingHeap::made);
    EXPECT_TRUE(CountingHeap::live.empty()) << CountingHeap::live.size() << " payloads never freed";
    EXPECT_EQ(0u, CountingHeap::strayReleases);
    EXPECT_GT(refused.load(), 0) << "no cancel met a provider: the run tested less than it claims";
}

// A heap that gives the block freed last to the very next allocation, and
// calls the test back while it takes a block back.
struct ReusingHeap {
    static void* Allocate(size_t bytes)
    {
        void* block = spare != nullptr ? spare : malloc(bytes);
        spare = nullptr;
        return block;
    }
    static void Release(void* block)
    {
        free(spare);
        spare = block;
        if (onRelease)
            onRelease(block);
    }

    static void* spare;
    static std::function<void(void*)> onRelease;
};
void* ReusingHeap::spare = nullptr;
std::function<void(void*)> ReusingHeap::onRelease;

// The moment A's payload goes back to the heap, B hands over its next one,
// which gets the same address. Had that moment come before A's payload was
// cleared from the providers, B's payload would be cleared with it, and B's
// next payload would go out while the first is still held.
TEST(ProviderPacingTest, AnAddressFreedAndReusedAtOnceGivesNoOtherProviderAGoAhead)
{
    ProviderPacing pacing;
    pacing.UseHeap(&ReusingHeap::Allocate, &ReusingHeap::Release);
    Provider a(pacing, 1);
    Provider b(pacing, 2);
    char* first = pacing.AllocatePayload(8);
    ASSERT_EQ(EVR_OK, a.HandOver(first).get());

    char* reused = nullptr;
    int handedOver = -99;
    ReusingHeap::onRelease = [&](void* block) {
        if (block != first)
            return;
        std::future<int> result = b.Run([&] {
            reused = pacing.AllocatePayload(8);
            return Result(pacing.HandOver(2, reused));
        });
        if (result.wait_for(kPatience) == std::future_status::ready)
            handedOver = result.get();
    };
    pacing.FreePayload(first);
    ReusingHeap::onRelease = nullptr;
    ASSERT_EQ(EVR_OK, handedOver);
    ASSERT_EQ(first, reused) << "the heap did not hand the address on";

    // B's payload in flight is the reused address, still held by somebody:
    // its next one must wait for it.
    pt::test_points::HoldNext(kAboutToWait);
    char* next = pacing.AllocatePayload(8);
    std::future<int> nextHandedOver = b.HandOver(next);
    ASSERT_TRUE(Eventually([&] { return Ready(nextHandedOver) || pt::test_points::WaitHeld(kAboutToWait, {}); }));
    EXPECT_FALSE(Ready(nextHandedOver)) << "a second payload went out while the first is still held";
    pt::test_points::Release(kAboutToWait);

    pacing.FreePayload(reused);
    ASSERT_EQ(std::future_status::ready, nextHandedOver.wait_for(kPatience));
    EXPECT_EQ(EVR_OK, nextHandedOver.get());
    pacing.FreePayload(next);
    free(ReusingHeap::spare);
    ReusingHeap::spare = nullptr;
}

}  // namespace
