// The benchmark: the real core, with real plugin libraries, against a
// lock-free ring (the limit for one queue), a locked queue, ZeroMQ and
// GStreamer. Writes a table to standard output, and results.csv and
// throughput.png into the output directory.
//   dvr_bench [--out DIR] [--quick] [--scale FACTOR] [--only SCENARIO] [--pipeline NAME]
// --scale multiplies the event counts: a long run of scenario 6, for one,
// shows whether resident memory stays flat. --pipeline NAME runs the flows
// and the recorder's load through that one only, to profile it alone.
#include "report.h"
#include "scenarios.h"

#include <boost/filesystem.hpp>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const kPipelines = "core|limit|locked|zeromq|gstreamer";

bool IsPipeline(const std::string& name)
{
    return ("|" + std::string(kPipelines) + "|").find("|" + name + "|") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out = "bench-results";
    bench::Scale scale;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--quick") == 0) {
            scale.events = 0.1;
            scale.repeats = 1;
        } else if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc && atof(argv[i + 1]) > 0) {
            scale.events = atof(argv[++i]);
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            scale.only = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--pipeline") == 0 && i + 1 < argc && IsPipeline(argv[i + 1])) {
            scale.pipeline = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--out DIR] [--quick] [--scale FACTOR] [--only SCENARIO] [--pipeline " << kPipelines
                      << "]\n";
            return 2;
        }
    }
    wxInitializer framework;
    if (!framework.IsOk())
        return 2;
    out = boost::filesystem::absolute(out).string();
    boost::filesystem::create_directories(out);

    bench::Report report;
    bench::RunFlows(report, scale);
    if (scale.Runs(8))
        bench::RunRecorderLoad(report, scale);
    if (scale.Runs(6))
        bench::RunProviderPacing(report, scale);
    if (scale.Runs(7))
        bench::RunStartup(report, scale);

    report.Print(std::cout);
    bench::PrintTargets(report, std::cout);
    report.WriteCsv(out + "/results.csv");
    std::cout << "\nwritten: " << out << "/results.csv";
    // The plot shows scenario 1 through every pipeline.
    if (scale.Runs(1) && scale.pipeline.empty()) {
        if (report.Plot(out))
            std::cout << ", " << out << "/throughput.png";
        else
            std::cerr << "gnuplot failed; " << out << "/throughput.dat has the figures" << std::endl;
    }
    std::cout << std::endl;
    return 0;
}
