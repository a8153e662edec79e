// Provider pacing: a thread that serves a read request hands the core one
// payload at a time. From its hand-over until its buffer is freed a payload is
// in flight, and the provider's next one waits for it.
#ifndef BUFFERS_PROVIDER_PACING_H
#define BUFFERS_PROVIDER_PACING_H

#include <pt_sync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

// Pacing record of one thread that serves a read request.
struct CStoredProvider {
    explicit CStoredProvider(uint64_t readRequest) : request(readRequest) {}
    // Only wakes the provider: what lets a payload out is `pending`, so the
    // first payload needs no count to pass.
    pt::semaphore semaphore{0};
    char* pending = nullptr;  // the payload in flight
    uint64_t request;         // the read request this thread serves
    // Asleep in its own event call, for `pending` to be freed.
    bool waiting = false;
    // Set by a cancel of `request` that woke the current wait.
    bool waitCancelled = false;
};

// Owns the providers, the cancelled read requests and the freeing of payload
// buffers, which wakes the provider waiting for one. Its one lock is never
// held while a provider sleeps, while plugin code runs or together with
// another lock of the core. Every member may be called from any thread.
class ProviderPacing {
public:
    ProviderPacing() = default;
    ~ProviderPacing();
    ProviderPacing(const ProviderPacing&) = delete;
    ProviderPacing& operator=(const ProviderPacing&) = delete;

    // The thread `thread` serves read request `request` from now on, or no
    // more; nothing for request 0. Only the thread itself unregisters, once
    // its call has returned, so its record stays valid while it waits.
    void Register(uint64_t request, uint64_t thread);
    void Unregister(uint64_t request, uint64_t thread);

    enum class Paced {
        kHandedOver,
        kNotAProvider,  // the calling thread serves no read request
        kCancelled,     // the request was cancelled, before or while it waited
        kStopped,       // pacing was stopped, before or while it waited
    };
    // For an event of the calling thread that carries `request`: waits until
    // the thread's payload in flight, if any, has been freed, and makes
    // `payload` (null for none) the one in flight.
    Paced HandOver(uint64_t request, char* payload);

    // Called on a provider's thread, with no lock held, once a wait of
    // HandOver() has lasted kLongWaitMs, with the payload in flight it
    // waits for: some plugin keeps that too long. Set before any provider
    // runs.
    using LongWait = std::function<void(char* inFlight, uint64_t request, int waitedMs)>;
    void OnLongWait(LongWait report) { m_onLongWait = std::move(report); }
    // A few seconds: payloads are meant to be freed within a frame or two,
    // and a consumer that falls this far behind holds the provider up.
    static constexpr int kLongWaitMs = 5000;
    // Events carrying `request` are refused from now on, and the waits under
    // way for it end refused.
    void Cancel(uint64_t request);
    // A new read request with this identifier: its events pass again.
    void Reopen(uint64_t request);
    // Nothing frees payloads in flight any more: waiting providers, and
    // those that would wait, are refused.
    void Stop();

    // Clears and wakes the providers whose payload in flight `buffer` is,
    // then gives it back to the heap; a null buffer is nothing. Clearing comes
    // first, since the address may come back at once as another payload.
    void FreePayload(char* buffer);

    // The copy of a payload that FreePayload() gives back; null when there
    // is no memory for it.
    char* AllocatePayload(size_t bytes) const;

    size_t Providers() const;

#ifdef DVR_TEST_POINTS
    // Test build only: a pair that fails now and then, or that notes and
    // checks every block, in place of malloc and free; a test may swap it
    // while the core runs.
    using Allocate = void* (*)(size_t);
    using Release = void (*)(void*);
    void UseHeap(Allocate allocate, Release release)
    {
        m_allocate = allocate;
        m_release = release;
    }
    // Test build only: how long a wait lasts before it counts as long.
    void UseLongWait(int milliseconds) { m_longWaitMs = milliseconds; }
#endif

private:
    // The record of the calling thread; caller holds m_lock.
    CStoredProvider* CallingProvider() const;
    // One wait for the payload in flight to be freed, without m_lock; tells
    // of a long wait once per hand-over.
    void Wait(CStoredProvider& provider, char* inFlight, uint64_t request, bool& toldOfLongWait);
    // Posts the waiting providers `pick` chooses; caller holds m_lock.
    template <typename Pick>
    void WakeWaiting(Pick pick);

    mutable std::mutex m_lock;
    std::map<uint64_t, CStoredProvider*> m_providers;  // by thread
    std::atomic<size_t> m_registered{0};               // its size, read without the lock
    std::set<uint64_t> m_cancelledReads;
    bool m_stopped = false;
    LongWait m_onLongWait;
#ifdef DVR_TEST_POINTS
    std::atomic<Allocate> m_allocate{&malloc};
    std::atomic<Release> m_release{&free};
    int m_longWaitMs = kLongWaitMs;
#endif
};

#endif
