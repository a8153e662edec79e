// Loads one plugin library as the service does, calls its Load with the
// service's records and prints what it exports and how it describes itself,
// then unloads it. Meant to run in a process of its own (RunIsolated), which
// times every call into the plugin through `watch`.
#ifndef TOOLS_INSPECT_PLUGIN_INSPECTION_H
#define TOOLS_INSPECT_PLUGIN_INSPECTION_H

#include "isolated_run.h"

#include <string>

// kAccepted or kRefused (exit_status.h).
int InspectPlugin(const std::string& path, CallWatch& watch);

#endif
