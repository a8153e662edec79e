/*
 * Carries events through a GStreamer pipeline built in Open, where AddBranch gives each branch an
 * appsrc linked to one appsink directly or to several through a tee and bounded queues. Raise
 * copies an event's record and payload into a new buffer and pushes it into the appsrc of the
 * event's stream. Each appsink's NewSample callback reads the raising time back out of the copied
 * record and records it in its receiver's Sink. Close ends every stream, waits for end-of-stream
 * or an error, and tears the pipeline down so it can be opened again.
 */
#include "gstreamer_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <stdexcept>

namespace bench {

namespace {

// As many buffers may wait in an appsrc or a queue as the benchmark lets be
// on their way at most, so that the window, not GStreamer, holds producers
// back in a throughput flow.
const guint kQueuedBuffers = 1000;
// 256 << 20 bytes is 256 MiB, the appsrc's byte limit beside its buffer count.
const guint64 kQueuedBytes = 256ULL << 20;
// Bounds both the wait for PLAYING in Open and the wait for end-of-stream in Close: ten seconds
// each.
const GstClockTime kEndTimeout = 10 * GST_SECOND;

GstFlowReturn NewSample(GstAppSink* appsink, gpointer data)
{
    // `data` is the Receiver registered in MakeSink; each is held by unique_ptr in m_receivers, so
    // its address stays fixed as the vector grows.
    const auto* receiver = static_cast<const GStreamerPipeline::Receiver*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    // A null sample means the appsink is at end of stream or flushing, so the callback reports end
    // of stream.
    if (sample == nullptr)
        return GST_FLOW_EOS;
    int64_t stamp = 0;
    // The buffer starts with the raw record copy, so the stamp that Stamp wrote sits at
    // specific1's offset within it.
    gst_buffer_extract(gst_sample_get_buffer(sample), offsetof(_EventParmsIn, specific1), &stamp, sizeof stamp);
    receiver->sink->Take(stamp);
    // A recorder passes its sample reference to the FrameKeeper, which unrefs it later through the
    // function given in Open; other receivers drop it at once.
    if (receiver->keeper)
        receiver->keeper->Keep(sample);
    else
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

GStreamerPipeline::GStreamerPipeline() { gst_init(nullptr, nullptr); }

GStreamerPipeline::~GStreamerPipeline()
{
    // Close sets m_pipeline to null, so a pipeline already closed is not closed again here.
    if (m_pipeline)
        Close();
}

GstElement* GStreamerPipeline::Make(const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    // A missing element stops setup with an exception rather than leaving a half-linked pipeline.
    if (element == nullptr)
        throw std::runtime_error(std::string("GStreamer element ") + factory +
                                 " missing: scripts/bootstrap.sh bench installs it");
    // The bin takes the element's floating reference, so the element goes with m_pipeline.
    gst_bin_add(GST_BIN(m_pipeline), element);
    return element;
}

GstElement* GStreamerPipeline::MakeSource(const Flow& flow)
{
    GstElement* source = Make("appsrc");
    // A live source never blocks its producer; a throughput flow's does
    // once the appsrc's queue is full.
    g_object_set(source, "is-live", flow.Paced() ? TRUE : FALSE, "block", flow.Paced() ? FALSE : TRUE, "format",
                 GST_FORMAT_BYTES, "max-buffers", guint64{kQueuedBuffers}, "max-bytes", kQueuedBytes, nullptr);
    // Sources are kept in branch order, so in a paced flow m_sources[s] belongs to stream s, which
    // Raise relies on.
    m_sources.push_back(GST_APP_SRC(source));
    return source;
}

GstElement* GStreamerPipeline::MakeQueue()
{
    GstElement* queue = Make("queue");
    // Zero bytes and zero time turn those limits off, leaving only the buffer count.
    g_object_set(queue, "max-size-buffers", kQueuedBuffers, "max-size-bytes", guint{0}, "max-size-time", guint64{0},
                 nullptr);
    return queue;
}

GstElement* GStreamerPipeline::MakeSink(Receiver& receiver)
{
    GstElement* sink = Make("appsink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, "qos", FALSE, "emit-signals",
                 FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = NewSample;
    // The Receiver is the callback's user data and no destroy function is given, since m_receivers
    // owns it.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &receiver, nullptr);
    return sink;
}

void GStreamerPipeline::AddBranch(const Flow& flow, int receivers)
{
    GstElement* source = MakeSource(flow);
    // A single receiver needs no tee: the appsrc links straight to its appsink.
    GstElement* tee = receivers > 1 ? Make("tee") : nullptr;
    if (tee && !gst_element_link(source, tee))
        throw std::runtime_error("GStreamer: appsrc does not link to tee");
    for (int r = 0; r < receivers; ++r) {
        m_receivers.push_back(std::make_unique<Receiver>());
        Receiver& receiver = *m_receivers.back();
        // Receiver r of every branch feeds the same Sink r, so in a paced flow sink 0 counts the
        // recorder's frames of all streams.
        receiver.sink = &m_sinks[r];
        if (flow.Paced() && r == 0)
            receiver.keeper = &m_keeper;
        GstElement* sink = MakeSink(receiver);
        const bool linked =
            tee ? gst_element_link_many(tee, MakeQueue(), sink, nullptr) : gst_element_link(source, sink);
        if (!linked)
            throw std::runtime_error("GStreamer: a receiver's branch does not link");
    }
}

void GStreamerPipeline::Open(const Flow& flow)
{
    m_live = flow.live;
    // A recorder's load has the recorder and the one that looks.
    m_sinkCount = flow.Paced() ? 2 : flow.subscribers;
    m_sinks = std::make_unique<Sink[]>(static_cast<size_t>(m_sinkCount));
    m_pipeline = gst_pipeline_new(nullptr);
    if (flow.Paced())
        m_keeper.Start([](void* sample) { gst_sample_unref(static_cast<GstSample*>(sample)); });
    const int branches = flow.Paced() ? flow.streams : 1;
    for (int b = 0; b < branches; ++b)
        AddBranch(flow, m_sinkCount);
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("GStreamer: the pipeline does not start");
    // With sinks that do not preroll, the pipeline plays before its first
    // buffer: its start-up is not counted against the events.
    if (gst_element_get_state(m_pipeline, nullptr, nullptr, kEndTimeout) != GST_STATE_CHANGE_SUCCESS)
        throw std::runtime_error("GStreamer: the pipeline does not reach PLAYING");
}

bool GStreamerPipeline::Raise(int, _EventParmsIn& event)
{
    // Payload bytes are copied only when data is present and the length is positive; otherwise the
    // buffer holds just the record.
    const size_t payload = event.data != nullptr && event.length > 0 ? static_cast<size_t>(event.length) : 0;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sizeof event + payload, nullptr);
    if (buffer == nullptr)
        return false;
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    memcpy(map.data, &event, sizeof event);
    if (payload)
        memcpy(map.data + sizeof event, event.data, payload);
    gst_buffer_unmap(buffer, &map);
    // Every live buffer that is not a key frame is flagged as a delta unit, leaving key frames as
    // the only unflagged ones.
    if (m_live && event.keyFrame != 1)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // With one appsrc every producer pushes into it; otherwise the source picks the stream, e.g.
    // source kStreamIds + 3 uses m_sources[3].
    GstAppSrc* source = m_sources.size() == 1 ? m_sources[0] : m_sources[event.source - kStreamIds];
    // The appsrc takes ownership of the buffer; any return other than GST_FLOW_OK counts as a
    // refusal.
    return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK;
}

void GStreamerPipeline::Close()
{
    // Every appsink has had its samples; end the streams and wait for the
    // pipeline to say so, unless the flow gave up.
    for (GstAppSrc* source : m_sources)
        gst_app_src_end_of_stream(source);
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, kEndTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // On timeout no message arrives, and the pipeline is stopped anyway.
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // The NULL state stops the streaming threads before the receivers are destroyed, so no
    // callback can reach a freed Receiver.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    m_keeper.Stop();
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_sources.clear();
    m_receivers.clear();
}

}  // namespace bench
