/*
 * Drives the real core through two pipelines, each of which builds a fresh StagedCore in Open,
 * loads benchmark plugins, starts it and then collects their BenchSink records. CorePipeline
 * passes each producer's event straight into the core's plugin entry. CoreReadPipeline turns each
 * event into a read request for one reader plugin. Close drops the core and the loaded plugins
 * with it.
 */
#include "core_pipelines.h"

#include "core/flat_plugin_event.h"

namespace bench {

namespace {

bool RaiseThroughCore(_EventParmsIn& event)
{
    // The result record is sized and versioned before the call, and only an EVR_OK result counts
    // as admitted.
    _EventParmsOut result{};
    result.size = sizeof result;
    result.version = 1;
    FlatPluginEvent(&event, &result);
    return result.result == EVR_OK;
}

}  // namespace

void CorePipeline::Open(const Flow& flow)
{
    m_core = std::make_unique<StagedCore>();
    // A recorder's load: the recorder plugin, and a subscriber that looks.
    const int subscribers = flow.Paced() ? 1 : flow.subscribers;
    if (flow.Paced())
        m_core->AddPlugins(RECORDER_LIBRARY, "bench_recorder", 1);
    m_core->AddPlugins(SUBSCRIBER_LIBRARY, "bench_subscriber", subscribers);
    m_core->Start();
    m_sinks.clear();
    if (flow.Paced())
        m_sinks.push_back(m_core->Find<Sink>("bench_recorder", 0, "BenchSink"));
    for (int k = 0; k < subscribers; ++k)
        m_sinks.push_back(m_core->Find<Sink>("bench_subscriber", k, "BenchSink"));
}

bool CorePipeline::Raise(int, _EventParmsIn& event) { return RaiseThroughCore(event); }

// Resetting the core unloads the plugins, so their sinks must have been read before this.
void CorePipeline::Close() { m_core.reset(); }

void CoreReadPipeline::Open(const Flow&)
{
    m_core = std::make_unique<StagedCore>();
    m_core->AddPlugins(READER_LIBRARY, "bench_reader", 1);
    m_core->Start();
    m_sinks = {m_core->Find<Sink>("bench_reader", 0, "BenchSink")};
}

bool CoreReadPipeline::Raise(int, _EventParmsIn& event)
{
    // The raising time goes as the request's payload; the atomic counter numbers the requests of
    // concurrent producers.
    int64_t stamp = StampOf(event.specific1);
    _EventParmsIn request = ReadRequest(kReadEvent, ++m_nextRequest, &stamp, sizeof stamp);
    return RaiseThroughCore(request);
}

void CoreReadPipeline::Close() { m_core.reset(); }

}  // namespace bench
