// varidaroza-inspect PLUGIN.so: tells a plugin author what the service will
// make of a plugin library, without the service; with --exercise, runs it
// through its whole life in a real core and tells every obligation it
// breaks. The library is loaded in a child process, so a plugin that crashes
// or hangs cannot take the tool down.
#include "exercise.h"
#include "exit_status.h"
#include "isolated_run.h"
#include "plugin_inspection.h"

#include "core/version.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace {

// Seconds each call into the plugin may take unless --time-limit says otherwise.
const double kDefaultTimeLimitSeconds = 5;

const char* const kUsage = "usage: varidaroza-inspect [--time-limit SECONDS] PLUGIN.so\n"
                           "       varidaroza-inspect --exercise [--json] [--time-limit SECONDS] PLUGIN.so\n"
                           "       varidaroza-inspect --help | --version\n";

void PrintHelp()
{
    std::printf("%s", kUsage);
    std::printf(
        "\n"
        "Loads a plugin library as the varidaroza service does, calls its Load with the\n"
        "service's records and Unload after it, and tells whether the service would\n"
        "accept it, and why not. It prints what the library exports, hints for entries\n"
        "exported with C++ linkage or in another case, and the plugin's description:\n"
        "its identifier, what each mask takes through Write and through Read, and the\n"
        "mask bits that can never match. The library runs in a child process.\n"
        "\n"
        "With --exercise it runs the plugin through its whole life in a real core\n"
        "instead, beside a synthetic peer: Load, its worker call, Open, events of every\n"
        "kind it takes, read requests and their cancels, Close and Unload. It reports\n"
        "every obligation the plugin breaks: buffers kept, released twice or under\n"
        "another source; slow, hung or crashing calls, exceptions; events after Close\n"
        "or Unload; threads and file descriptors left behind; wrong records and flags;\n"
        "masks that never match; a worker call that outlives Unload.\n"
        "\n"
        "  -x, --exercise            run the plugin's whole life in a real core\n"
        "  -j, --json                with --exercise: the report as JSON\n"
        "  -t, --time-limit SECONDS  longest wait for each call into the plugin\n"
        "                            (default %g); the service itself waits for ever\n"
        "  -h, --help                this text\n"
        "  -V, --version             the version of the service it speaks for\n"
        "\n"
        "Exit status: 0 accepted (warnings may have been printed), or with --exercise\n"
        "no obligation broken; 1 refused, 2 wrong command line or the inspection could\n"
        "not run, 3 the plugin crashed or ended the process,\n"
        "4 a call into the plugin outlasted the time limit, 5 with --exercise an\n"
        "obligation broken.\n",
        kDefaultTimeLimitSeconds);
}

// Writes the problem, when there is one, and the usage to standard error, and gives the exit
// status for a wrong command line; pass nullptr for the usage alone.
int UsageError(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "varidaroza-inspect: %s\n", problem);
    std::fprintf(stderr, "%s", kUsage);
    return kFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    // getopt_long needs the table to end with an entry of all nulls and zeros.
    const option options[] = {{"time-limit", required_argument, nullptr, 't'},
                              {"exercise", no_argument, nullptr, 'x'},
                              {"json", no_argument, nullptr, 'j'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    double limitSeconds = kDefaultTimeLimitSeconds;
    bool exercise = false;
    bool json = false;
    opterr = 0;  // reported below, with the usage
    // The leading "+" stops option parsing at the first operand, so in "varidaroza-inspect x.so
    // --json" the "--json" is a second operand and the command line is refused below.
    for (int option; (option = getopt_long(argc, argv, "+t:xjhV", options, nullptr)) != -1;) {
        switch (option) {
        case 'x':
            exercise = true;
            break;
        case 'j':
            json = true;
            break;
        case 't': {
            char* end = nullptr;
            limitSeconds = std::strtod(optarg, &end);
            // The whole text must be a number, above 0 and at most a day; "5s" stops strtod at 's'
            // and is refused, "nan" fails the comparison, "0.5" is accepted.
            if (*optarg == '\0' || *end != '\0' || !(limitSeconds > 0 && limitSeconds <= 24 * 3600))
                return UsageError("the time limit is a number of seconds above 0");
            break;
        }
        case 'h':
            // Help and version end the run at once, whatever options came before them.
            PrintHelp();
            return kAccepted;
        case 'V':
            std::printf("varidaroza-inspect %s\n", zq::GetVersion());
            return kAccepted;
        // getopt_long returns '?' for an unknown option or one missing its value, both handled
        // here.
        default:
            return UsageError("unknown option or missing value");
        }
    }
    // Exactly one operand, the library, is allowed.
    if (argc - optind != 1)
        return UsageError(nullptr);
    if (json && !exercise)
        return UsageError("--json goes with --exercise");
    // Line by line, so what was printed before a crash is not lost in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string path = argv[optind];
    // The fraction of a millisecond is cut off: 2.5 seconds become 2500 ms.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000));
    if (exercise)
        return Exercise(path, limit, json);
    // No `told` callback is given, so lines the plain inspection tells beyond the call and status
    // markers are dropped by the parent.
    const IsolatedRun run = RunIsolated([&path](CallWatch& watch) { return InspectPlugin(path, watch); }, limit);
    PrintEnding(run, limit);
    // The child's own status, or kHung, kCrashed or kFailed from the isolation, is the exit status
    // the help text lists.
    return run.status;
}
