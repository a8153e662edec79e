// The real core as a pipeline: events raised through the entry the core
// hands its plugins, received by benchmark plugins it loaded.
#ifndef BENCH_CORE_PIPELINES_H
#define BENCH_CORE_PIPELINES_H

#include "pipeline.h"
#include "staged_core.h"

#include <memory>

namespace bench {

// Queued events delivered to subscriber plugins through Write.
class CorePipeline : public Pipeline {
public:
    std::string Name() const override { return "core"; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return m_sinks; }

private:
    std::unique_ptr<StagedCore> m_core;
    std::vector<Sink*> m_sinks;
};

// Read requests served by a reader plugin, each on a thread of its own. The
// raising time goes as the request's payload.
class CoreReadPipeline : public Pipeline {
public:
    std::string Name() const override { return "core"; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return m_sinks; }

private:
    std::unique_ptr<StagedCore> m_core;
    std::vector<Sink*> m_sinks;
    std::atomic<uint64_t> m_nextRequest{0};
};

}  // namespace bench

#endif
