#include "buffers/provider_pacing.h"

#include <pt_thread.h>
#include <test_points.h>

ProviderPacing::~ProviderPacing()
{
    for (auto& provider : m_providers)
        delete provider.second;
}

void ProviderPacing::Register(uint64_t request, uint64_t thread)
{
    if (request == 0)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_providers.find(thread) == m_providers.end())
        m_providers.emplace(thread, new CStoredProvider(request));
    m_registered.store(m_providers.size(), std::memory_order_release);
}

void ProviderPacing::Unregister(uint64_t request, uint64_t thread)
{
    if (request == 0)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    auto provider = m_providers.find(thread);
    if (provider == m_providers.end())
        return;
    delete provider->second;
    m_providers.erase(provider);
    m_registered.store(m_providers.size(), std::memory_order_release);
}

CStoredProvider* ProviderPacing::CallingProvider() const
{
    for (const auto& provider : m_providers) {
        if (pt::pthrequal(static_cast<pthread_t>(provider.first)))
            return provider.second;
    }
    return nullptr;
}

template <typename Pick>
void ProviderPacing::WakeWaiting(Pick pick)
{
    for (auto& provider : m_providers) {
        if (provider.second->waiting && pick(*provider.second))
            provider.second->semaphore.post();
    }
}

ProviderPacing::Paced ProviderPacing::HandOver(uint64_t request, char* payload)
{
    // Looking, deciding and starting to wait happen under one lock, and what
    // lets a payload out is the state found there, never the count of the
    // semaphore: so no wake-up is missed, and a stray one only makes the
    // provider look again.
    std::unique_lock<std::mutex> lock(m_lock);
    CStoredProvider* provider = CallingProvider();
    if (provider == nullptr)
        return Paced::kNotAProvider;
    provider->waitCancelled = false;
    bool toldOfLongWait = false;
    for (;;) {
        if (m_stopped)
            return Paced::kStopped;
        if (provider->waitCancelled || m_cancelledReads.count(request))
            return Paced::kCancelled;
        if (payload == nullptr || provider->pending == nullptr) {
            // Only payloads are paced.
            if (payload != nullptr)
                provider->pending = payload;
            return Paced::kHandedOver;
        }
        provider->waiting = true;
        char* const inFlight = provider->pending;
        lock.unlock();
        DVR_TEST_POINT("provider: about to wait");
        Wait(*provider, inFlight, request, toldOfLongWait);
        DVR_TEST_POINT("provider: woken");
        lock.lock();
        provider->waiting = false;
    }
}

void ProviderPacing::Wait(CStoredProvider& provider, char* inFlight, uint64_t request, bool& toldOfLongWait)
{
    if (toldOfLongWait || !m_onLongWait) {
        provider.semaphore.wait();
        return;
    }
#ifdef DVR_TEST_POINTS
    const int longWaitMs = m_longWaitMs;
#else
    const int longWaitMs = kLongWaitMs;
#endif
    if (provider.semaphore.wait(longWaitMs))
        return;
    toldOfLongWait = true;
    m_onLongWait(inFlight, request, longWaitMs);
    provider.semaphore.wait();
}

void ProviderPacing::Cancel(uint64_t request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cancelledReads.insert(request);
    // The cancel belongs to the waits under way: even should the identifier
    // be requested again before they look, they are refused.
    WakeWaiting([request](CStoredProvider& provider) {
        if (provider.request != request)
            return false;
        provider.waitCancelled = true;
        return true;
    });
}

void ProviderPacing::Reopen(uint64_t request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cancelledReads.erase(request);
}

void ProviderPacing::Stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    WakeWaiting([](const CStoredProvider&) { return true; });
}

void ProviderPacing::FreePayload(char* buffer)
{
    if (buffer == nullptr)
        return;
    // Most payloads come from no provider: with none registered there is
    // nobody to clear. A payload in flight was handed over after its
    // provider registered, and reached whoever frees it after that, so a
    // provider it belongs to is always counted here.
    if (m_registered.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& entry : m_providers) {
            CStoredProvider& provider = *entry.second;
            if (provider.pending != buffer)
                continue;
            provider.pending = nullptr;
            if (provider.waiting)
                provider.semaphore.post();
        }
    }
#ifdef DVR_TEST_POINTS
    m_release.load()(buffer);
#else
    free(buffer);
#endif
}

char* ProviderPacing::AllocatePayload(size_t bytes) const
{
#ifdef DVR_TEST_POINTS
    return static_cast<char*>(m_allocate.load()(bytes));
#else
    return static_cast<char*>(malloc(bytes));
#endif
}

size_t ProviderPacing::Providers() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_providers.size();
}
