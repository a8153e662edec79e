// varidaroza-inspect PLUGIN.so: tells a plugin author what the service will
// make of a plugin library, without the service. The library is loaded in a
// child process, so a plugin that crashes cannot take the tool down.
#include "exit_status.h"
#include "isolated_run.h"
#include "plugin_inspection.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: varidaroza-inspect PLUGIN.so\n");
        return kFailed;
    }
    // Line by line, so what was printed before a crash is not lost in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* path = argv[1];
    return RunIsolated([path] { return InspectPlugin(path); });
}
