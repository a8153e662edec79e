#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace bench {

namespace {

const char* const kCore = "core";
const char* const kLimit = "limit";
const char* const kPeer = "zeromq";

// Events per second with a unit suffix: 1.23M, 456k.
std::string Rate(double value)
{
    if (value >= 1e6)
        return Fixed(value / 1e6, 2) + "M";
    if (value >= 1e3)
        return Fixed(value / 1e3, 1) + "k";
    return Fixed(value, 0);
}

// A core figure over a baseline's, "-" when either is missing.
std::string Ratio(const FlowRow* core, const FlowRow* baseline)
{
    if (!core || !baseline || baseline->measured.EventsPerSecond() <= 0)
        return "-";
    return Fixed(core->measured.EventsPerSecond() / baseline->measured.EventsPerSecond(), 2);
}

}  // namespace

std::string Fixed(double value, int decimals)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

std::string SizeText(size_t bytes)
{
    if (bytes >= 1048576 && bytes % 1048576 == 0)
        return std::to_string(bytes / 1048576) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " B";
}

const FlowRow* Report::Find(const std::string& scenario, const std::string& pipeline, size_t payload) const
{
    for (const auto& row : m_rows) {
        if (row.scenario == scenario && row.pipeline == pipeline && row.payload == payload)
            return &row;
    }
    return nullptr;
}

double Report::Value(const std::string& scenario, const std::string& name) const
{
    for (const auto& figure : m_figures) {
        if (figure.scenario == scenario && figure.name == name)
            return figure.value;
    }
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
    out << std::left << std::setw(8) << "scen." << std::setw(36) << "flow" << std::setw(8) << "pipeline"
        << std::right << std::setw(8) << "payload" << std::setw(9) << "events" << std::setw(10) << "events/s"
        << std::setw(10) << "MiB/s" << std::setw(10) << "p50 us" << std::setw(10) << "p99 us" << std::setw(8)
        << "/limit" << std::setw(8) << "/peer" << "\n";
    for (const auto& row : m_rows) {
        const Measured& m = row.measured;
        const bool core = row.pipeline == kCore;
        out << std::left << std::setw(8) << row.scenario << std::setw(36) << row.title << std::setw(8)
            << row.pipeline << std::right << std::setw(8) << SizeText(row.payload) << std::setw(9) << m.events
            << std::setw(10) << Rate(m.EventsPerSecond()) << std::setw(10)
            << Fixed(m.EventsPerSecond() * static_cast<double>(row.payload) / 1048576.0, 0) << std::setw(10)
            << Fixed(m.p50Us, 1) << std::setw(10) << Fixed(m.p99Us, 1) << std::setw(8)
            << (core ? Ratio(&row, Find(row.scenario, kLimit, row.payload)) : "") << std::setw(8)
            << (core ? Ratio(&row, Find(row.scenario, kPeer, row.payload)) : "");
        if (m.refused)
            out << "  " << m.refused << " refused";
        if (!m.complete)
            out << "  INCOMPLETE";
        out << "\n";
    }
    std::string scenario;
    for (const auto& figure : m_figures) {
        if (figure.scenario != scenario) {
            scenario = figure.scenario;
            out << "\nscenario " << scenario << "\n";
        }
        out << "  " << std::left << std::setw(44) << figure.name << std::right << std::setw(14)
            << Fixed(figure.value, figure.value == static_cast<int64_t>(figure.value) ? 0 : 3) << " "
            << figure.unit << "\n";
    }
}

void Report::WriteCsv(const std::string& path) const
{
    std::ofstream csv(path);
    csv << "scenario,pipeline,payload_bytes,metric,value\n";
    for (const auto& row : m_rows) {
        const Measured& m = row.measured;
        const std::string key = row.scenario + "," + row.pipeline + "," + std::to_string(row.payload) + ",";
        csv << key << "events," << m.events << "\n";
        csv << key << "refused," << m.refused << "\n";
        csv << key << "seconds," << m.seconds << "\n";
        csv << key << "events_per_s," << m.EventsPerSecond() << "\n";
        csv << key << "bytes_per_s," << m.EventsPerSecond() * static_cast<double>(row.payload) << "\n";
        csv << key << "latency_p50_us," << m.p50Us << "\n";
        csv << key << "latency_p99_us," << m.p99Us << "\n";
        if (row.pipeline == kCore) {
            for (const char* baseline : {kLimit, kPeer}) {
                if (const FlowRow* other = Find(row.scenario, baseline, row.payload))
                    csv << key << "core_per_" << baseline << ","
                        << m.EventsPerSecond() / other->measured.EventsPerSecond() << "\n";
            }
        }
    }
    for (const auto& figure : m_figures)
        csv << figure.scenario << ",core,," << figure.name << " (" << figure.unit << ")," << figure.value << "\n";
}

bool Report::Plot(const std::string& directory) const
{
    {
        std::ofstream data(directory + "/throughput.dat");
        data << "# payload, events/s of core, limit, zeromq, payload bytes (scenario 1)\n";
        for (const auto& row : m_rows) {
            if (row.scenario != "1" || row.pipeline != kCore)
                continue;
            data << '"' << SizeText(row.payload) << '"';
            for (const char* pipeline : {kCore, kLimit, kPeer}) {
                const FlowRow* found = Find("1", pipeline, row.payload);
                data << " " << (found ? found->measured.EventsPerSecond() : 0);
            }
            data << " " << row.payload << "\n";
        }
    }
    {
        std::ofstream script(directory + "/throughput.gp");
        // Events per second and megabytes per second side by side, payload
        // sizes as categories (0 B has no place on a log scale).
        script << "set terminal pngcairo size 900,380 font ',9'\n"
                  "set output 'throughput.png'\n"
                  "set multiplot layout 1,2 title 'One producer, one receiver (scenario 1)'\n"
                  "set xlabel 'payload per event'\n"
                  "set logscale y\n"
                  "set format y '%.0s%c'\n"
                  "set grid ytics\n"
                  "set key bottom left\n"
                  "set title 'events per second'\n"
                  "plot 'throughput.dat' using 0:2:xtic(1) with linespoints lw 2 pt 7 title 'core', \\\n"
                  "     '' using 0:3 with linespoints lw 2 pt 5 title 'limit (minimal pipeline)', \\\n"
                  "     '' using 0:4 with linespoints lw 2 pt 9 title 'ZeroMQ inproc'\n"
                  "set title 'MiB per second'\n"
                  "set key top left\n"
                  "plot 'throughput.dat' using 0:($2*$5/1048576):xtic(1) with linespoints lw 2 pt 7 title 'core', \\\n"
                  "     '' using 0:($3*$5/1048576) with linespoints lw 2 pt 5 title 'limit', \\\n"
                  "     '' using 0:($4*$5/1048576) with linespoints lw 2 pt 9 title 'ZeroMQ'\n"
                  "unset multiplot\n";
    }
    const std::string command = "cd '" + directory + "' && gnuplot throughput.gp";
    return std::system(command.c_str()) == 0;
}

}  // namespace bench
