/*
 * Builds the benchmark's scenarios, runs them and turns their figures into report rows and
 * pass/fail lines. Scenarios 1 to 5 and 8 describe a Flow with MakeFlow, pass it to each Pipeline
 * through Drive, and record the Measured result. Scenarios 6 and 7 start the real core in a
 * StagedCore with copied plugin libraries, and read counters that those plugins export. Every run
 * adds rows to the shared Report. PrintTargets reads those rows back by scenario and label, so it
 * has to run after the scenarios and depends on the exact labels written here.
 */
#include "scenarios.h"

#include "core_pipelines.h"
#include "core/flat_plugin_event.h"
#include "gstreamer_pipeline.h"
#include "locked_pipeline.h"
#include "process_memory.h"
#include "ring_pipeline.h"
#include "staged_core.h"
#include "zmq_pipeline.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace bench {

namespace {

// Stems of the plugin copies, loaded as <stem>_<k>.so; the same stems are used again to find each
// copy's exported objects.
const char* const kSubscriber = "bench_subscriber";
const char* const kProvider = "bench_provider";

// Events that may be on their way in a throughput flow, for every
// pipeline alike: enough to keep every thread busy, and about what ZeroMQ
// lets a socket pair hold (1000 on each side) before its sender blocks.
// Large payloads are held to fewer, far below the core's memory limit,
// where it would start refusing live streams.
const uint64_t kWindowEvents = 1000;
// 256 MiB, the byte bound on a flow's window.
const uint64_t kWindowBytes = 256ULL << 20;

// Scenario 6.
const int kProviders = 2;
// Each provided payload is 64 KiB; the scenario 6 byte figures are multiples of it.
const uint32_t kProvidedSize = 65536;
// Each delivery to the slow subscriber takes 100,000 ns, which is 100 us, so it takes at most
// about 10,000 payloads a second.
const int64_t kSlowDeliveryNs = 100'000;
// Identifier of the single read request that orders every provider's payloads.
const uint64_t kProvideRequest = 0x6006;

// Scenario 7.
const int kPluginCounts[] = {1, 10, 100, 500};

// Scenario 8: a recorder's load, live streams at 25 frames per second, each
// for kLoadSeconds; a camera plugin would raise the frames of some sixteen
// cameras from one thread.
const int kStreamCounts[] = {16, 64, 256};
// Frames of 64 KiB and of 256 KiB.
const size_t kFrameSizes[] = {65536, 262144};
const double kFramesPerSecond = 25;
const double kLoadSeconds = 4;
// Streams that one producer thread raises; RunRecorderLoad rounds the producer count up from this.
const int kStreamsPerProducer = 16;

// Event count at this scale, truncated and never below 1: 2,000,000 at a scale of 0.01 gives
// 20,000, and 1,000 at 0.0001 gives 0.1, which becomes 1.
uint64_t Scaled(uint64_t events, const Scale& scale)
{
    return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(events) * scale.events));
}

// The window is held to kWindowEvents and to what fits in kWindowBytes, with each event counted as
// payload plus record: a 1 MiB payload allows 255 events, while at 64 KiB the byte bound is about
// 4,000, so the cap of 1,000 applies. Callers may overwrite the window afterwards.
Flow MakeFlow(int producers, int subscribers, size_t payload, uint64_t events)
{
    Flow flow;
    flow.producers = producers;
    flow.subscribers = subscribers;
    flow.payload = payload;
    flow.events = events;
    flow.window = std::min<uint64_t>(kWindowEvents, kWindowBytes / (payload + sizeof(_EventParmsIn)));
    return flow;
}

// Runs the flow through each pipeline in turn, `repeats` rounds, so that a
// change in the machine's load falls on all of them alike; keeps the median
// run of each by throughput.
void Measure(Report& report, const std::string& scenario, const std::string& title, const Flow& flow,
             const std::vector<Pipeline*>& pipelines, const Scale& scale, int repeats)
{
    // One list of runs per pipeline, in the same order as `pipelines`.
    std::vector<std::vector<Measured>> runs(pipelines.size());
    for (int r = 0; r < repeats; ++r) {
        for (size_t p = 0; p < pipelines.size(); ++p) {
            // A pipeline is skipped when Scale names another pipeline or when it cannot carry this
            // flow; it then gets no row.
            if (scale.Runs(pipelines[p]->Name()) && pipelines[p]->Carries(flow))
                runs[p].push_back(Drive(*pipelines[p], flow));
        }
    }
    for (size_t p = 0; p < pipelines.size(); ++p) {
        if (runs[p].empty())
            continue;
        // Sorting by events per second puts the median in the middle: index 2 of 5 runs, and for
        // an even count the upper of the two middle runs (index 2 of 4).
        std::sort(runs[p].begin(), runs[p].end(),
                  [](const Measured& a, const Measured& b) { return a.EventsPerSecond() < b.EventsPerSecond(); });
        // The row keeps the whole median run, so its CPU figures come from that same run rather
        // than from a separate median.
        const FlowRow row{scenario, title, pipelines[p]->Name(), flow.payload, runs[p][runs[p].size() / 2]};
        std::cerr << "  " << scenario << " " << title << ", " << row.pipeline << ", " << SizeText(flow.payload) << ": "
                  << static_cast<uint64_t>(row.measured.EventsPerSecond()) << " events/s, "
                  << Fixed(row.measured.CpuUsPerEvent(), 3) << " us CPU/event" << std::endl;
        report.Add(row);
    }
}

void Target(std::ostream& out, bool met, const std::string& text)
{
    // Both status texts have the same width, so the target texts line up.
    out << (met ? "  met      " : "  NOT MET  ") << text << "\n";
}

}  // namespace

void RunFlows(Report& report, const Scale& scale)
{
    CorePipeline core;
    RingPipeline limit;
    LockedPipeline locked;
    ZmqPipeline zeromq;
    GStreamerPipeline gstreamer;
    // The same pipeline objects serve every flow of scenarios 1 to 4.
    const std::vector<Pipeline*> all = {&core, &limit, &locked, &zeromq, &gstreamer};

    if (scale.Runs(1)) {
        const std::pair<size_t, uint64_t> sizes[] = {
            {0, 2'000'000}, {1024, 1'000'000}, {65536, 60'000}, {1048576, 3'000}};
        for (const auto& [payload, events] : sizes)
            Measure(report, "1", "one producer, one subscriber", MakeFlow(1, 1, payload, Scaled(events, scale)), all,
                    scale, scale.repeats);
        for (const auto& [payload, events] : sizes) {
            Flow flow = MakeFlow(1, 1, payload, Scaled(5'000, scale));
            // With a window of 1, each event is raised only after the previous one is through, so
            // the run measures an idle pipeline rather than throughput; it is run once.
            flow.window = 1;
            Measure(report, "1 idle", "one event at a time", flow, all, scale, 1);
        }
    }
    if (scale.Runs(2))
        Measure(report, "2", "one producer, four subscribers", MakeFlow(1, 4, 65536, Scaled(60'000, scale)), all,
                scale, scale.repeats);
    if (scale.Runs(3))
        Measure(report, "3", "four producers, one subscriber", MakeFlow(4, 1, 1024, Scaled(1'000'000, scale)), all,
                scale, scale.repeats);
    if (scale.Runs(4)) {
        Flow live = MakeFlow(1, 1, 65536, Scaled(60'000, scale));
        live.live = true;
        Measure(report, "4", "live stream, key frame every 25", live, all, scale, scale.repeats);
    }
    if (scale.Runs(5)) {
        CoreReadPipeline reads;
        // Read requests carry no payload and go only through the core's read pipeline.
        Flow requests = MakeFlow(1, 1, 0, Scaled(30'000, scale));
        requests.window = 16;  // threads serving requests at once, at most
        Measure(report, "5", "read requests, a thread each", requests, {&reads}, scale, scale.repeats);
    }
}

void RunRecorderLoad(Report& report, const Scale& scale)
{
    CorePipeline core;
    GStreamerPipeline gstreamer;
    for (size_t frame : kFrameSizes) {
        for (int streams : kStreamCounts) {
            // The producer count rounds the streams up to groups of 16: 16 streams give 1
            // producer, 64 give 4 and 256 give 16. Two subscribers take every frame.
            Flow flow = MakeFlow((streams + kStreamsPerProducer - 1) / kStreamsPerProducer, 2, frame, 0);
            flow.live = true;
            flow.streams = streams;
            flow.framesPerSecond = kFramesPerSecond;
            // 4 s at 25 frames per second is 100 frames per stream at full scale, so 256 streams
            // make 25,600 events.
            const uint64_t frames = Scaled(static_cast<uint64_t>(kLoadSeconds * kFramesPerSecond), scale);
            flow.events = static_cast<uint64_t>(streams) * frames;
            // Each combination runs once through the core and the GStreamer peer, with no repeats
            // and no median.
            for (Pipeline* pipeline : std::vector<Pipeline*>{&core, &gstreamer}) {
                if (!scale.Runs(pipeline->Name()))
                    continue;
                const LoadRow row{streams, frame, pipeline->Name(), flow.events, Drive(*pipeline, flow)};
                std::cerr << "  8 " << streams << " streams of " << SizeText(frame) << ", " << row.pipeline << ": "
                          << Fixed(row.measured.CpuPercent(), 1) << " % CPU, p99 " << Fixed(row.measured.p99Us, 0)
                          << " us, " << row.measured.refused << " refused" << std::endl;
                report.Add(row);
            }
        }
    }
}

void RunProviderPacing(Report& report, const Scale& scale)
{
    // Payloads per provider.
    const uint32_t payloads = static_cast<uint32_t>(Scaled(2'000, scale));
    StagedCore staged;
    // Two providers and one subscriber, all copies of libraries loaded by Start; Find only works
    // after Start.
    staged.AddPlugins(PROVIDER_LIBRARY, kProvider, kProviders);
    staged.AddPlugins(SUBSCRIBER_LIBRARY, kSubscriber, 1);
    staged.Start();
    dvrcore& core = staged.Core();
    Sink* sink = staged.Find<Sink>(kSubscriber, 0, "BenchSink");
    std::vector<int64_t> latencies(kProviders * payloads);
    // The sink stores latencies into this buffer, up to its size, and spends kSlowDeliveryNs on
    // each delivery.
    sink->Reset(latencies.data(), latencies.size(), kSlowDeliveryNs);
    std::vector<ProviderState*> providers;
    for (int k = 0; k < kProviders; ++k)
        providers.push_back(staged.Find<ProviderState>(kProvider, k, "BenchProvider"));

    // The peak is reset so that the resident peak reflects only this scenario.
    ResetPeakResident();
    const uint64_t residentBefore = ResidentKiB();
    ProvideOrder order{payloads, kProvidedSize};
    // One read request orders the providers' payloads of kProvidedSize each; `start` is taken just
    // before it is raised.
    _EventParmsIn request = ReadRequest(kProvideEvent, kProvideRequest, &order, sizeof order);
    _EventParmsOut result{};
    const int64_t start = Now();
    FlatPluginEvent(&request, &result);

    // Watch the queue until every payload arrived or every provider gave up.
    const uint64_t expected = static_cast<uint64_t>(kProviders) * payloads;
    size_t peakQueued = 0;
    uint64_t peakInFlight = 0;
    uint64_t samples = 0;
    // Gives up 120 s (in ns) after the start, so a stuck run still ends.
    const int64_t giveUp = start + 120'000'000'000;
    auto handedOver = [&providers] {
        uint64_t sum = 0;
        for (const ProviderState* provider : providers)
            sum += provider->handedOver.load();
        return sum;
    };
    auto refused = [&providers] {
        uint64_t sum = 0;
        for (const ProviderState* provider : providers)
            sum += provider->refused.load();
        return sum;
    };
    // Refused payloads never arrive, so they count toward completion together with the delivered
    // ones.
    while (sink->count.load() + refused() < expected && Now() < giveUp) {
        const uint64_t raised = handedOver();
        const uint64_t delivered = sink->count.load();
        // Raised minus delivered, floored at 0, because the two counters are read at different
        // moments and the delivered count can be ahead.
        peakInFlight = std::max(peakInFlight, raised > delivered ? raised - delivered : 0);
        peakQueued = std::max(peakQueued, core.QueuedEvents());
        ++samples;
        // The queue is sampled every 10 us, so the peaks are those of the sampled moments.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    // Time is measured up to the last delivery, not to the end of the loop, so polling after it
    // does not count.
    const double seconds = static_cast<double>(sink->last.load() - start) / 1e9;
    const uint64_t residentAfter = ResidentKiB();
    const uint64_t peakResident = PeakResidentKiB();
    const uint64_t delivered = sink->count.load();
    const uint64_t refusedInAll = refused();
    // Every figure from the sink and the providers is read before this point, because those
    // objects are gone after Stop.
    staged.Stop();  // the plugins' records go with their libraries

    // Only the first min(delivered, buffer size) entries hold latencies, and the percentile is
    // taken over those alone.
    const auto kept = static_cast<long>(std::min<uint64_t>(delivered, latencies.size()));
    std::vector<int64_t> arrived(latencies.begin(), latencies.begin() + kept);
    const std::string s = "6";
    report.Add({s, "providers", kProviders, ""});
    report.Add({s, "payload size", kProvidedSize, "bytes"});
    report.Add({s, "subscriber time per delivery", kSlowDeliveryNs / 1e3, "us (sleep)"});
    report.Add({s, "payloads delivered", static_cast<double>(delivered), "of " + std::to_string(expected)});
    report.Add({s, "payloads refused", static_cast<double>(refusedInAll), ""});
    report.Add({s, "payload bytes raised in all", static_cast<double>(expected) * kProvidedSize, "bytes"});
    report.Add({s, "delivered per second", seconds > 0 ? delivered / seconds : 0, "events/s"});
    report.Add({s, "latency p50", Percentile(arrived, 0.5) / 1e3, "us"});
    report.Add({s, "samples", static_cast<double>(samples), ""});
    // The core's queue also holds its own broadcasts, and the handler takes
    // events out in batches: the payloads raised and not yet delivered are
    // what pacing bounds.
    report.Add({s, "peak events waiting in the core's queue", static_cast<double>(peakQueued), ""});
    report.Add({s, "peak payloads raised, not yet delivered", static_cast<double>(peakInFlight), ""});
    // Compared in PrintTargets against the allowed 2 × 65,536 = 131,072 bytes.
    report.Add({s, "peak queued payload bytes", static_cast<double>(peakInFlight) * kProvidedSize, "bytes"});
    report.Add({s, "allowed: one payload per provider", static_cast<double>(kProviders) * kProvidedSize, "bytes"});
    report.Add({s, "resident before", static_cast<double>(residentBefore), "KiB"});
    report.Add({s, "resident peak (VmHWM)", static_cast<double>(peakResident), "KiB"});
    report.Add({s, "resident after", static_cast<double>(residentAfter), "KiB"});
    // Growth is floored at 0 when the peak is below the starting figure.
    report.Add({s, "resident growth at peak",
                static_cast<double>(peakResident > residentBefore ? peakResident - residentBefore : 0), "KiB"});
    std::cerr << "  6 provider pacing: at most " << peakInFlight << " payloads on their way, " << delivered
              << " delivered" << std::endl;
}

// Works on a copy, sorts it and returns the middle value in milliseconds, the upper middle value
// for an even count; it needs at least one value.
double MedianMs(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2] * 1e3;
}

void RunStartup(Report& report, const Scale& scale)
{
    for (int plugins : kPluginCounts) {
        std::vector<double> coldStarts;
        std::vector<double> starts;
        std::vector<double> stops;
        size_t loaded = 0;
        for (int r = 0; r < scale.repeats; ++r) {
            // Each repeat uses a fresh staging directory, so every first start happens in a new
            // directory.
            StagedCore staged;
            staged.AddPlugins(SUBSCRIBER_LIBRARY, kSubscriber, plugins);
            // First start: every library is tried in a child process.
            coldStarts.push_back(staged.Start());
            staged.Stop();
            // Nothing changed since: the trials' verdicts are kept.
            starts.push_back(staged.Start());
            // `loaded` keeps the count from the last repeat.
            loaded = staged.Core().PluginFileNames().size();
            stops.push_back(staged.Stop());
        }
        const double cold = MedianMs(coldStarts);
        const double start = MedianMs(starts);
        const double stop = MedianMs(stops);
        const std::string n = std::to_string(plugins) + " plugins: ";
        report.Add({"7", n + "loaded", static_cast<double>(loaded), ""});
        report.Add({"7", n + "first start", cold, "ms"});
        // The per-plugin figures divide the whole time, fixed costs included; the added-plugin
        // figures below take those costs out.
        report.Add({"7", n + "first start per plugin", cold / plugins, "ms"});
        report.Add({"7", n + "start", start, "ms"});
        report.Add({"7", n + "start per plugin", start / plugins, "ms"});
        report.Add({"7", n + "stop", stop, "ms"});
        report.Add({"7", n + "stop per plugin", stop / plugins, "ms"});
        std::cerr << "  7 " << plugins << " plugins: first start " << cold << " ms, start " << start << " ms, stop "
                  << stop << " ms" << std::endl;
    }
    // What each further plugin adds, with the fixed costs taken out.
    const double firstCold = report.Value("7", "10 plugins: first start");
    const double lastCold = report.Value("7", "500 plugins: first start");
    // 490 is the 500 − 10 plugins between the two counts; first starts of 60 ms and 11 ms would
    // give 0.1 ms per added plugin. The labels read here must match those built in the loop.
    report.Add({"7", "first start per added plugin, 10 to 500", (lastCold - firstCold) / 490, "ms"});
    const double first = report.Value("7", "10 plugins: start");
    const double last = report.Value("7", "500 plugins: start");
    report.Add({"7", "start per added plugin, 10 to 500", (last - first) / 490, "ms"});
    const double firstStop = report.Value("7", "10 plugins: stop");
    const double lastStop = report.Value("7", "500 plugins: stop");
    report.Add({"7", "stop per added plugin, 10 to 500", (lastStop - firstStop) / 490, "ms"});
}

void PrintTargets(const Report& report, std::ostream& out)
{
    out << "\ntargets\n";
    for (size_t payload : {size_t{0}, size_t{1024}}) {
        // The core/limit target covers only 0-byte and 1 KiB payloads of scenario 1, and only when
        // the limit pipeline ran.
        if (!report.Find("1", "limit", payload))
            continue;
        // Core throughput over limit throughput, which must be at least half.
        const double ratio = report.CoreLead("1", "limit", payload, Lead::Throughput);
        Target(out, ratio >= 0.5, "scenario 1, " + SizeText(payload) + ": core/limit " + Fixed(ratio) + " >= 0.5");
    }
    // Two targets for each flow the GStreamer peer ran: core events/s over the peer's must be
    // above 1, and the peer's CPU per event over the core's must be above 1.
    for (const std::string scenario : {"1", "2", "3", "4"}) {
        for (size_t payload : {size_t{0}, size_t{1024}, size_t{65536}, size_t{1048576}}) {
            if (!report.Find(scenario, "gstreamer", payload))
                continue;
            const std::string flow = "scenario " + scenario + ", " + SizeText(payload);
            const double faster = report.CoreLead(scenario, "gstreamer", payload, Lead::Throughput);
            Target(out, faster > 1, flow + ": events/s core/gstreamer " + Fixed(faster) + " > 1");
            const double cheaper = report.CoreLead(scenario, "gstreamer", payload, Lead::Cost);
            Target(out, cheaper > 1, flow + ": CPU/event gstreamer/core " + Fixed(cheaper) + " > 1");
        }
    }
    // The scenario 8 targets use only 256 streams of 64 KiB, and they need rows from both
    // pipelines.
    const LoadRow* core = report.FindLoad(256, 65536, "core");
    const LoadRow* peer = report.FindLoad(256, 65536, "gstreamer");
    if (core && peer) {
        const Measured& c = core->measured;
        Target(out, c.CpuPercent() < peer->measured.CpuPercent(),
               "scenario 8, 256 streams of 64 KiB: CPU core " + Fixed(c.CpuPercent(), 1) + " % < gstreamer " +
                   Fixed(peer->measured.CpuPercent(), 1) + " %");
        Target(out, c.p99Us < 1000, "scenario 8, 256 streams of 64 KiB: core p99 " + Fixed(c.p99Us, 0) + " us < 1000");
        // Passes only when no frame was refused and the run completed.
        Target(out, c.refused == 0 && c.complete,
               "scenario 8, 256 streams of 64 KiB: core refused " + std::to_string(c.refused) + " of " +
                   std::to_string(core->frames) + ", none lost");
    }
    if (report.Has("6")) {
        const double queued = report.Value("6", "peak queued payload bytes");
        const double allowed = report.Value("6", "allowed: one payload per provider");
        Target(out, queued <= allowed,
               "scenario 6: peak queued payload bytes " + Fixed(queued, 0) + " <= " + Fixed(allowed, 0));
        // Without pacing the slow subscriber would leave most of what was
        // raised queued; flat means a small part of that at most.
        const double growth = report.Value("6", "resident growth at peak");
        // Raised bytes converted to KiB to match the growth: 4,000 payloads × 64 KiB = 256,000 KiB
        // at full scale, so growth must stay under 25,600 KiB.
        const double raised = report.Value("6", "payload bytes raised in all") / 1024;
        Target(out, growth < raised / 10,
               "scenario 6: resident growth " + Fixed(growth, 0) + " KiB, under a tenth of the " + Fixed(raised, 0) +
                   " KiB raised");
    }
    if (report.Has("7")) {
        const double at10 = report.Value("7", "10 plugins: start per plugin");
        const double at500 = report.Value("7", "500 plugins: start per plugin");
        // Start time per plugin at 500 plugins may be at most 1.5 times the figure at 10: 2 ms at
        // 10 plugins allows 3 ms.
        Target(out, at500 <= at10 * 1.5, "scenario 7: start per plugin " + Fixed(at500) + " ms at 500, " + Fixed(at10) +
                                             " ms at 10");
    }
}

}  // namespace bench
