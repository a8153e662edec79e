// The field's own peer: a GStreamer pipeline. Each event becomes one
// GstBuffer holding the 224-byte record followed by the payload, both
// copied, pushed into an appsrc; an appsink per receiver calls the receiving
// function from its new-sample callback. One receiver: appsrc -> appsink.
// More: appsrc -> tee -> one queue -> appsink per receiver, the tee sharing
// one buffer among them as the core shares one payload among its plugins.
// Producers of one flow push into one appsrc, whose push is thread-safe;
// a recorder's load has an appsrc and a branch per stream, its recorder
// appsinks keeping every sample for a FrameKeeper.
//
// Set up for throughput as GStreamer's documentation advises: sinks do not
// synchronise to the clock (sync=false) nor wait for a first buffer to
// preroll (async=false), keep no last sample and send no QoS events;
// samples are taken through callbacks, not signals; the appsrc blocks its
// producer when its queue is full instead of dropping (a live one, in a
// recorder's load, never blocks); every queue is bounded by buffers, not
// time, since the buffers carry no times.
#ifndef BENCH_GSTREAMER_PIPELINE_H
#define BENCH_GSTREAMER_PIPELINE_H

#include "pipeline.h"
#include "plugins/frame_keeper.h"

#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstAppSrc GstAppSrc;

namespace bench {

class GStreamerPipeline : public Pipeline {
public:
    GStreamerPipeline();
    ~GStreamerPipeline() override;
    std::string Name() const override { return "gstreamer"; }
    void Open(const Flow& flow) override;
    bool Raise(int producer, _EventParmsIn& event) override;
    void Close() override;
    std::vector<Sink*> Sinks() override { return SinkPointers(m_sinks.get(), m_sinkCount); }

    // What a receiver's appsink callback needs; one per appsink.
    struct Receiver {
        Sink* sink = nullptr;
        FrameKeeper* keeper = nullptr;  // set for a recorder: keeps the sample
    };

private:
    GstElement* Make(const char* factory);
    GstElement* MakeSource(const Flow& flow);
    GstElement* MakeQueue();
    GstElement* MakeSink(Receiver& receiver);
    // One appsrc and what follows it to `receivers` appsinks.
    void AddBranch(const Flow& flow, int receivers);

    GstElement* m_pipeline = nullptr;
    std::vector<GstAppSrc*> m_sources;   // one, or one per stream
    std::unique_ptr<Sink[]> m_sinks;
    int m_sinkCount = 0;
    std::vector<std::unique_ptr<Receiver>> m_receivers;
    FrameKeeper m_keeper;
    bool m_live = false;
};

}  // namespace bench

#endif
