/*
 * Puts a mutex-guarded queue between the producers and one consumer thread. Raise copies each
 * record and its payload into the queue. Consume delivers the records in order to every sink.
 * Close wakes the consumer so it can drain the queue and exit.
 */
#include "locked_pipeline.h"

#include <cstdlib>

namespace bench {

void LockedPipeline::Open(const Flow& flow)
{
    m_sinkCount = flow.subscribers;
    m_sinks = std::make_unique<Sink[]>(static_cast<size_t>(m_sinkCount));
    m_closing = false;
    m_consumer = std::thread([this] { Consume(); });
}

bool LockedPipeline::Raise(int, _EventParmsIn& event)
{
    _EventParmsIn record = event;
    if (event.data != nullptr && event.length > 0) {
        // The copy outlives the producer's buffer, and Consume frees it after every sink has taken
        // the event.
        record.data = malloc(static_cast<size_t>(event.length));
        if (record.data == nullptr)
            return false;
        memcpy(record.data, event.data, static_cast<size_t>(event.length));
    } else {
        record.data = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(record);
    }
    // Notifying after the lock is released spares the woken consumer from blocking on it.
    m_wake.notify_one();
    return true;
}

void LockedPipeline::Consume()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        // The queue can be empty here only when closing, so the consumer exits only after every
        // queued record is delivered.
        if (m_queue.empty())
            return;
        const _EventParmsIn record = m_queue.front();
        m_queue.pop_front();
        // Delivering without the lock held lets producers keep pushing meanwhile.
        lock.unlock();
        for (int k = 0; k < m_sinkCount; ++k)
            m_sinks[k].Take(StampOf(record.specific1));
        free(record.data);
        lock.lock();
    }
}

void LockedPipeline::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_one();
    m_consumer.join();
}

}  // namespace bench
