// The plain baseline: a queued, copying pipeline as it is first written.
// Each event's 224-byte record and payload are copied into a mutex-guarded
// queue, and one consumer thread, woken through a condition variable on
// every push, calls every receiver with the shared payload.
#ifndef BENCH_LOCKED_PIPELINE_H
#define BENCH_LOCKED_PIPELINE_H

#include "pipeline.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

class LockedPipeline : public Pipeline {
public:
    std::string Name() const override { return "locked"; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return SinkPointers(m_sinks.get(), m_sinkCount); }

private:
    void Consume();

    std::unique_ptr<Sink[]> m_sinks;
    int m_sinkCount = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<_EventParmsIn> m_queue;
    bool m_closing = false;
    std::thread m_consumer;
};

}  // namespace bench

#endif
