// What a benchmark run found: printed as tables, written as CSV, and drawn
// as a plot of throughput against payload size.
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include "pipeline.h"

#include <ostream>
#include <string>
#include <vector>

namespace bench {

// One flow of events measured through one pipeline.
struct FlowRow {
    std::string scenario;  // "1", "1 idle", "2", ...
    std::string title;
    std::string pipeline;
    size_t payload = 0;
    Measured measured;
};

// A recorder's load (scenario 8) through one pipeline.
struct LoadRow {
    int streams = 0;
    size_t frameBytes = 0;
    std::string pipeline;
    uint64_t frames = 0;  // raised in all
    Measured measured;
};

// A single figure of a scenario that is no flow (pacing, start-up).
struct Figure {
    std::string scenario;
    std::string name;
    double value = 0;
    std::string unit;
};

// How far the core is ahead of a baseline in one flow, above 1 when it is:
// its events per second over the baseline's, or the baseline's processor
// time per event over its own.
enum class Lead { Throughput, Cost };

class Report {
public:
    void Add(const FlowRow& row) { m_rows.push_back(row); }
    void Add(const LoadRow& row) { m_loads.push_back(row); }
    void Add(const Figure& figure) { m_figures.push_back(figure); }
    const FlowRow* Find(const std::string& scenario, const std::string& pipeline, size_t payload) const;
    const LoadRow* FindLoad(int streams, size_t frameBytes, const std::string& pipeline) const;
    // 0 when either figure is missing.
    double CoreLead(const std::string& scenario, const std::string& baseline, size_t payload, Lead lead) const;
    double Value(const std::string& scenario, const std::string& name) const;
    // Whether any figure of the scenario was added.
    bool Has(const std::string& scenario) const;

    // Flows with the core's throughput over the limit's and GStreamer's and
    // GStreamer's processor time per event over the core's, the recorder's
    // load, then the other figures.
    void Print(std::ostream& out) const;
    // Long form: scenario,pipeline,payload_bytes,metric,value; a recorder's
    // load is scenario "8 N streams".
    void WriteCsv(const std::string& path) const;
    // throughput.dat and throughput.gp in `directory`, then throughput.png
    // through gnuplot: events per second and processor time per event by
    // payload size, scenario 1, every pipeline; false when gnuplot failed.
    bool Plot(const std::string& directory) const;

private:
    void PrintFlows(std::ostream& out) const;
    void PrintLoads(std::ostream& out) const;

    std::vector<FlowRow> m_rows;
    std::vector<LoadRow> m_loads;
    std::vector<Figure> m_figures;
};

std::string SizeText(size_t bytes);
std::string Fixed(double value, int decimals = 2);

}  // namespace bench

#endif
