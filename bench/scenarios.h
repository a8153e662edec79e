// The scenarios of a benchmark run, and the targets their figures are held to.
#ifndef BENCH_SCENARIOS_H
#define BENCH_SCENARIOS_H

#include "report.h"

#include <ostream>
#include <string>

namespace bench {

struct Scale {
    double events = 1.0;  // share of the full event counts
    int repeats = 5;      // runs per flow; the median by throughput is kept
    int only = 0;         // the one scenario to run, 0 for all
    std::string pipeline; // the one pipeline to run flows through, empty for all (for profiling)
    bool Runs(int scenario) const { return only == 0 || only == scenario; }
    bool Runs(const std::string& name) const { return pipeline.empty() || pipeline == name; }
};

// Scenarios 1 to 5: flows through the core, and for 1 to 4 through the
// baselines as well.
void RunFlows(Report& report, const Scale& scale);
// Scenario 8: a recorder's load of live streams, through the core and the
// GStreamer peer.
void RunRecorderLoad(Report& report, const Scale& scale);
// Scenario 6: providers paced against a slow subscriber.
void RunProviderPacing(Report& report, const Scale& scale);
// Scenario 7: start-up and shutdown with growing numbers of plugins: the
// first start in a directory, and a later one with nothing changed.
void RunStartup(Report& report, const Scale& scale);

void PrintTargets(const Report& report, std::ostream& out);

}  // namespace bench

#endif
