// varidaroza-inspect --exercise PLUGIN.so: runs a plugin through its whole
// life in a real core, in a child process, and reports every obligation it
// breaks.
#ifndef TOOLS_INSPECT_EXERCISE_H
#define TOOLS_INSPECT_EXERCISE_H

#include <chrono>
#include <string>

// Each call into the plugin on the service's main or event thread may take
// up to `limit`. Prints the report, as JSON with `json`; returns the exit
// status (exit_status.h).
int Exercise(const std::string& library, std::chrono::milliseconds limit, bool json);

#endif
