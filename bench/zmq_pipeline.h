// The peer: ZeroMQ in-process sockets, one message per event carrying the
// 224-byte record followed by the payload. A PUSH socket per producer and
// receiver, a PULL socket per receiver, each read by a thread of its own.
// For fan-out one message is built and shared by reference among the
// receivers' sockets, as the core shares one payload among its plugins.
#ifndef BENCH_ZMQ_PIPELINE_H
#define BENCH_ZMQ_PIPELINE_H

#include "pipeline.h"

#include <memory>
#include <thread>

namespace bench {

class ZmqPipeline : public Pipeline {
public:
    std::string Name() const override { return "zeromq"; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return SinkPointers(m_sinks.get(), m_receivers); }

private:
    void Receive(int receiver, uint64_t events);

    void* m_context = nullptr;
    std::unique_ptr<Sink[]> m_sinks;
    int m_receivers = 0;
    std::vector<void*> m_pull;                // one per receiver
    std::vector<std::vector<void*>> m_push;   // [producer][receiver]
    std::vector<std::thread> m_threads;
};

}  // namespace bench

#endif
