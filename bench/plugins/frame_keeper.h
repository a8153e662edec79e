// A recorder's hold on the frames delivered to it: each frame kept is given
// back from the keeper's own thread about kHeldNs after it arrived, in the
// batches a writer that flushes every kFlushNs would give them back. Shared
// by the recorder plugin and the GStreamer peer's recorder, so that both
// hold frames alike.
#ifndef BENCH_PLUGINS_FRAME_KEEPER_H
#define BENCH_PLUGINS_FRAME_KEEPER_H

#include "bench_plugin.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class FrameKeeper {
public:
    static const int64_t kHeldNs = 10'000'000;
    static const int64_t kFlushNs = 5'000'000;

    ~FrameKeeper() { Stop(); }

    // `release` gives one frame back; it runs on the keeper's thread.
    void Start(std::function<void(void*)> release)
    {
        m_release = std::move(release);
        m_stopping = false;
        m_thread = std::thread([this] { Run(); });
    }

    // Any thread.
    void Keep(void* frame)
    {
        const int64_t now = Now();
        std::lock_guard<std::mutex> lock(m_lock);
        m_kept.push_back({now, frame});
    }

    // Gives back whatever is still kept, then ends the thread.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

private:
    void Run()
    {
        std::vector<void*> due;
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait_for(lock, std::chrono::nanoseconds(kFlushNs), [this] { return m_stopping; });
            const int64_t heldSince = Now() - kHeldNs;
            while (!m_kept.empty() && (m_stopping || m_kept.front().arrived <= heldSince)) {
                due.push_back(m_kept.front().frame);
                m_kept.pop_front();
            }
            const bool stopping = m_stopping;
            lock.unlock();
            for (void* frame : due)
                m_release(frame);
            due.clear();
            if (stopping)
                return;
            lock.lock();
        }
    }

    struct Kept {
        int64_t arrived;
        void* frame;
    };

    std::function<void(void*)> m_release;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Kept> m_kept;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace bench

#endif
