/*
 * Collects a run's flow rows, recorder-load rows and single figures in the order they were added,
 * and renders them as text tables, a long-form CSV file and a gnuplot chart. Lookups are linear
 * scans that return the first entry matching every key. The table and the CSV both take
 * core-versus-baseline ratios from CoreLead, which pairs rows by scenario and payload. Plot writes
 * a data file and a script, then runs gnuplot on them.
 */
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace bench {

namespace {

// These must equal the names the pipelines report, since rows are matched by them; the ring
// pipeline reports limit.
const char* const kCore = "core";
const char* const kLimit = "limit";
const char* const kPeer = "gstreamer";
// Every pipeline, in the order of the plot's lines, with its legend.
const std::pair<const char*, const char*> kPlotted[] = {
    {kCore, "core"},
    {kLimit, "limit (lock-free ring)"},
    {"locked", "locked queue"},
    {"zeromq", "ZeroMQ inproc"},
    {kPeer, "GStreamer appsrc/appsink"},
};

// Events per second with a unit suffix: 1.23M, 456k.
std::string Rate(double value)
{
    // For example 1234567 gives 1.23M, 45600 gives 45.6k and 999 gives 999.
    if (value >= 1e6)
        return Fixed(value / 1e6, 2) + "M";
    if (value >= 1e3)
        return Fixed(value / 1e3, 1) + "k";
    return Fixed(value, 0);
}

// Microseconds with the decimals that matter at their size.
std::string Micro(double us) { return Fixed(us, us < 10 ? 2 : us < 100 ? 1 : 0); }

}  // namespace

// std::fixed makes the precision count digits after the point, so 0 decimals prints a whole number
// with no point.
std::string Fixed(double value, int decimals)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

std::string SizeText(size_t bytes)
{
    // Only exact multiples take the larger unit: 2097152 gives 2 MiB and 4096 gives 4 KiB, but
    // 1536 stays 1536 B.
    if (bytes >= 1048576 && bytes % 1048576 == 0)
        return std::to_string(bytes / 1048576) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " B";
}

const FlowRow* Report::Find(const std::string& scenario, const std::string& pipeline, size_t payload) const
{
    // When rows repeat a key, the first one added wins; nullptr when none matches.
    for (const auto& row : m_rows) {
        if (row.scenario == scenario && row.pipeline == pipeline && row.payload == payload)
            return &row;
    }
    return nullptr;
}

const LoadRow* Report::FindLoad(int streams, size_t frameBytes, const std::string& pipeline) const
{
    for (const auto& row : m_loads) {
        if (row.streams == streams && row.frameBytes == frameBytes && row.pipeline == pipeline)
            return &row;
    }
    return nullptr;
}

double Report::CoreLead(const std::string& scenario, const std::string& baseline, size_t payload, Lead lead) const
{
    const FlowRow* core = Find(scenario, kCore, payload);
    const FlowRow* other = Find(scenario, baseline, payload);
    if (!core || !other)
        return 0;
    // Arranged so that above 1 means the core is ahead: core 2M events/s over a baseline's 1M
    // gives 2, a baseline's 0.3 us per event over the core's 0.1 gives 3; a zero denominator
    // yields 0.
    const double ahead = lead == Lead::Throughput ? core->measured.EventsPerSecond() : other->measured.CpuUsPerEvent();
    const double behind = lead == Lead::Throughput ? other->measured.EventsPerSecond() : core->measured.CpuUsPerEvent();
    return behind > 0 ? ahead / behind : 0;
}

double Report::Value(const std::string& scenario, const std::string& name) const
{
    for (const auto& figure : m_figures) {
        if (figure.scenario == scenario && figure.name == name)
            return figure.value;
    }
    // A missing figure reads as 0, the same as a figure whose value is 0.
    return 0;
}

bool Report::Has(const std::string& scenario) const
{
    for (const auto& figure : m_figures) {
        if (figure.scenario == scenario)
            return true;
    }
    return false;
}

void Report::Print(std::ostream& out) const
{
    PrintFlows(out);
    PrintLoads(out);
    std::string scenario;
    for (const auto& figure : m_figures) {
        // A heading is printed whenever the scenario changes from the previous figure's, so one
        // scenario's figures scattered among others get repeated headings.
        if (figure.scenario != scenario) {
            scenario = figure.scenario;
            out << "\nscenario " << scenario << "\n";
        }
        // Whole values print without decimals and others with three: 12.0 prints 12, 0.25 prints
        // 0.250.
        out << "  " << std::left << std::setw(44) << figure.name << std::right << std::setw(14)
            << Fixed(figure.value, figure.value == static_cast<int64_t>(figure.value) ? 0 : 3) << " "
            << figure.unit << "\n";
    }
}

void Report::PrintFlows(std::ostream& out) const
{
    if (m_rows.empty())
        return;
    // x limit, x gst: the core's events/s over theirs; gst cpu: GStreamer's
    // processor time per event over the core's.
    out << std::left << std::setw(7) << "scen." << std::setw(33) << "flow" << std::setw(10) << "pipeline"
        << std::right << std::setw(8) << "payload" << std::setw(9) << "events" << std::setw(10) << "events/s"
        << std::setw(8) << "MiB/s" << std::setw(9) << "CPU us/e" << std::setw(9) << "p50 us" << std::setw(9)
        << "p99 us" << std::setw(8) << "x limit" << std::setw(7) << "x gst" << std::setw(8) << "gst cpu" << "\n";
    for (const auto& row : m_rows) {
        const Measured& m = row.measured;
        auto lead = [&](const char* baseline, Lead kind) {
            // Ratios appear only on the core's rows; a zero from CoreLead becomes a blank cell.
            const double ratio = row.pipeline == kCore ? CoreLead(row.scenario, baseline, row.payload, kind) : 0;
            return ratio > 0 ? Fixed(ratio, 2) : "";
        };
        // Titles are cut to 32 characters so their 33-wide column keeps a space; MiB/s is events/s
        // times payload over 1048576, so 100000 events/s of 4096 B prints 391.
        out << std::left << std::setw(7) << row.scenario << std::setw(33) << row.title.substr(0, 32)
            << std::setw(10) << row.pipeline << std::right << std::setw(8) << SizeText(row.payload) << std::setw(9)
            << m.events << std::setw(10) << Rate(m.EventsPerSecond()) << std::setw(8)
            << Fixed(m.EventsPerSecond() * static_cast<double>(row.payload) / 1048576.0, 0) << std::setw(9)
            << Fixed(m.CpuUsPerEvent(), 3) << std::setw(9) << Micro(m.p50Us) << std::setw(9) << Micro(m.p99Us)
            << std::setw(8) << lead(kLimit, Lead::Throughput) << std::setw(7) << lead(kPeer, Lead::Throughput)
            << std::setw(8) << lead(kPeer, Lead::Cost);
        if (m.refused)
            out << "  " << m.refused << " refused";
        if (!m.complete)
            out << "  INCOMPLETE";
        out << "\n";
    }
}

void Report::PrintLoads(std::ostream& out) const
{
    if (m_loads.empty())
        return;
    out << "\nscenario 8: a recorder's load, live streams at 25 frames/s, a recorder keeping each frame and one "
           "subscriber looking\n"
        << std::right << std::setw(8) << "streams" << std::setw(9) << "frame" << std::setw(11) << "pipeline"
        << std::setw(10) << "frames/s" << std::setw(8) << "CPU %" << std::setw(11) << "CPU us/fr" << std::setw(9)
        << "p50 us" << std::setw(9) << "p99 us" << std::setw(10) << "p99.9 us" << std::setw(9) << "refused"
        << "\n";
    for (const auto& row : m_loads) {
        const Measured& m = row.measured;
        out << std::setw(8) << row.streams << std::setw(9) << SizeText(row.frameBytes) << std::setw(11)
            << row.pipeline << std::setw(10) << Fixed(m.EventsPerSecond(), 0) << std::setw(8)
            << Fixed(m.CpuPercent(), 1) << std::setw(11) << Fixed(m.CpuUsPerEvent(), 2) << std::setw(9)
            << Micro(m.p50Us) << std::setw(9) << Micro(m.p99Us) << std::setw(10) << Micro(m.p999Us) << std::setw(9)
            << m.refused;
        // Expected deliveries are frames raised less those refused: 1000 raised, 10 refused and
        // 980 received prints 980 of 990 delivered.
        if (!m.complete)
            out << "  INCOMPLETE: " << m.events << " of " << row.frames - m.refused << " delivered";
        out << "\n";
    }
}

void Report::WriteCsv(const std::string& path) const
{
    std::ofstream csv(path);
    csv << "scenario,pipeline,payload_bytes,metric,value\n";
    // Each key already ends in a comma, so each call writes nine metric,value lines under it.
    auto measured = [&csv](const std::string& key, const Measured& m) {
        csv << key << "events," << m.events << "\n";
        csv << key << "refused," << m.refused << "\n";
        csv << key << "seconds," << m.seconds << "\n";
        csv << key << "events_per_s," << m.EventsPerSecond() << "\n";
        csv << key << "cpu_us_per_event," << m.CpuUsPerEvent() << "\n";
        csv << key << "cpu_percent," << m.CpuPercent() << "\n";
        csv << key << "latency_p50_us," << m.p50Us << "\n";
        csv << key << "latency_p99_us," << m.p99Us << "\n";
        csv << key << "latency_p999_us," << m.p999Us << "\n";
    };
    for (const auto& row : m_rows) {
        const Measured& m = row.measured;
        // For example scenario 1, pipeline core and 4096 bytes give the key 1,core,4096,.
        const std::string key = row.scenario + "," + row.pipeline + "," + std::to_string(row.payload) + ",";
        measured(key, m);
        csv << key << "bytes_per_s," << m.EventsPerSecond() * static_cast<double>(row.payload) << "\n";
        if (row.pipeline != kCore)
            continue;
        // Each other plotted pipeline with a row of the same scenario and payload gets one
        // throughput ratio and one cost ratio.
        for (const auto& [baseline, legend] : kPlotted) {
            if (baseline == row.pipeline || !Find(row.scenario, baseline, row.payload))
                continue;
            csv << key << "core_per_" << baseline << ","
                << CoreLead(row.scenario, baseline, row.payload, Lead::Throughput) << "\n";
            csv << key << "cpu_" << baseline << "_per_core,"
                << CoreLead(row.scenario, baseline, row.payload, Lead::Cost) << "\n";
        }
    }
    // Load rows fold their stream count into the scenario field: 4 streams of 65536-byte frames
    // through core give the key 8 4 streams,core,65536,.
    for (const auto& row : m_loads)
        measured("8 " + std::to_string(row.streams) + " streams," + row.pipeline + "," +
                     std::to_string(row.frameBytes) + ",",
                 row.measured);
    // Figures go under pipeline core with an empty payload field and the unit in the metric name.
    for (const auto& figure : m_figures)
        csv << figure.scenario << ",core,," << figure.name << " (" << figure.unit << ")," << figure.value << "\n";
}

bool Report::Plot(const std::string& directory) const
{
    {
        // Each file lives in its own block so it is flushed and closed before gnuplot reads it.
        std::ofstream data(directory + "/throughput.dat");
        data << "# scenario 1: payload, then events/s and CPU us per event of";
        for (const auto& [pipeline, legend] : kPlotted)
            data << " " << pipeline;
        data << "\n";
        // Only scenario 1 core rows start a line, so a payload size the core lacks is left out;
        // each line gives events/s and CPU us per event for every kPlotted pipeline, 0 where
        // missing.
        for (const auto& row : m_rows) {
            if (row.scenario != "1" || row.pipeline != kCore)
                continue;
            data << '"' << SizeText(row.payload) << '"';
            for (const auto& [pipeline, legend] : kPlotted) {
                const FlowRow* found = Find("1", pipeline, row.payload);
                data << " " << (found ? found->measured.EventsPerSecond() : 0) << " "
                     << (found ? found->measured.CpuUsPerEvent() : 0);
            }
            data << "\n";
        }
    }
    {
        // Side by side, payload sizes as categories (0 B has no place on a
        // log scale); a missing figure is written 0 and left out.
        std::ofstream script(directory + "/throughput.gp");
        script << "set terminal pngcairo size 1000,400 font ',9'\n"
                  "set output 'throughput.png'\n"
                  "set multiplot layout 1,2 title 'One producer, one receiver (scenario 1)'\n"
                  "set xlabel 'payload per event'\n"
                  "set logscale y\n"
                  "set format y '%.0s%c'\n"
                  "set grid ytics\n"
                  "set datafile missing '0'\n";
        // One point style per kPlotted entry, indexed by position, so this needs as many entries
        // as kPlotted.
        const char* points[] = {"7", "5", "9", "11", "13"};
        for (int panel = 0; panel < 2; ++panel) {
            script << (panel == 0 ? "set title 'events per second (higher is better)'\nset key bottom left\n"
                                  : "set title 'CPU microseconds per event (lower is better)'\nset key top left\n"
                                    "set format y '%g'\n");
            script << "plot ";
            // Column 1 is the label, so pipeline p's events/s is column 2+2p and its CPU time
            // 3+2p: the left panel plots 2, 4, 6, 8, 10 and the right 3, 5, 7, 9, 11.
            int column = 2 + panel;
            for (size_t p = 0; p < std::size(kPlotted); ++p, column += 2) {
                // Only the first series names the file and takes x tick labels from column 1;
                // using 0 spaces payloads evenly by line index.
                script << (p ? ", \\\n     '' using 0:" : "'throughput.dat' using 0:") << column
                       << (p ? "" : ":xtic(1)") << " with linespoints lw 2 pt " << points[p] << " title '"
                       << kPlotted[p].second << "'";
            }
            script << "\n";
        }
        script << "unset multiplot\n";
    }
    // The script names its data and image files relative to the directory, hence the cd; only a
    // zero exit status counts as success.
    const std::string command = "cd '" + directory + "' && gnuplot throughput.gp";
    return std::system(command.c_str()) == 0;
}

}  // namespace bench
