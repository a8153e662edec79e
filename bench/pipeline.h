// One way of carrying events from producer threads to receivers, and the
// driver that measures a flow of events through it.
#ifndef BENCH_PIPELINE_H
#define BENCH_PIPELINE_H

#include "plugins/bench_plugin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Flow {
    int producers = 1;
    int subscribers = 1;
    size_t payload = 0;     // bytes per event
    uint64_t events = 0;    // in all, spread evenly over the producers
    bool live = false;      // a live stream with a key frame every kKeyFrameInterval events
    // Events raised but not yet delivered to every receiver, at most; 1
    // raises each event only once the one before it arrived.
    uint64_t window = 0;
    // A recorder's load: `streams` live sources, each raising its frames at
    // `framesPerSecond`, their phases spread evenly over a frame's time; the
    // producers share the streams and no window holds them back. Receiver 0
    // is a recorder that keeps each frame and gives it back a little later
    // from a thread of its own (FrameKeeper), receiver 1 only looks.
    int streams = 0;
    double framesPerSecond = 0;
    bool Paced() const { return framesPerSecond > 0; }
};

const uint64_t kKeyFrameInterval = 25;
// The source of stream s of a paced flow is kStreamIds + s.
const uint64_t kStreamIds = 0x750000;

struct Measured {
    uint64_t events = 0;     // delivered to every receiver
    uint64_t refused = 0;    // raises that did not return EVR_OK
    double seconds = 0;      // first raise to last delivery
    double p50Us = 0;        // raising to delivery, over every delivery
    double p99Us = 0;
    double p999Us = 0;
    // Processor time, user and system, of the pipeline's threads and of the
    // producers while they raise; the benchmark's own waiting is left out.
    double cpuSeconds = 0;
    bool complete = false;   // every admitted event arrived in time
    double EventsPerSecond() const { return seconds > 0 ? events / seconds : 0; }
    double CpuUsPerEvent() const { return events > 0 ? cpuSeconds * 1e6 / events : 0; }
    double CpuPercent() const { return seconds > 0 ? cpuSeconds * 100 / seconds : 0; }
};

class Pipeline {
public:
    virtual ~Pipeline() = default;
    virtual std::string Name() const = 0;
    // Whether this pipeline can carry the flow at all.
    virtual bool Carries(const Flow&) const { return true; }
    // Ready to carry `flow`: receivers waiting, one sink each.
    virtual void Open(const Flow& flow) = 0;
    // Raises one event on behalf of producer thread `producer`; false when
    // the pipeline refused it. The record stays the producer's: a pipeline
    // only reads it (the core's entry just takes no const record).
    virtual bool Raise(int producer, _EventParmsIn& event) = 0;
    // Receivers stopped; called once every event arrived or the wait gave up.
    virtual void Close() = 0;
    virtual std::vector<Sink*> Sinks() = 0;
};

// Pointers to `count` sinks that lie in a row, for Pipeline::Sinks().
inline std::vector<Sink*> SinkPointers(Sink* sinks, int count)
{
    std::vector<Sink*> pointers;
    for (int k = 0; k < count; ++k)
        pointers.push_back(&sinks[k]);
    return pointers;
}

// Runs `flow` through an opened pipeline and closes it.
Measured Drive(Pipeline& pipeline, const Flow& flow);

// p in [0, 1] of the values, which it reorders; 0 for none.
double Percentile(std::vector<int64_t>& values, double p);

}  // namespace bench

#endif
