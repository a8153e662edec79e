// The exercising child of varidaroza-inspect --exercise: the plugin, staged
// alone, goes through its whole life in a real core, the service's own
// libraries, with a synthetic peer; what it breaks is told to the parent.
#ifndef TOOLS_INSPECT_EXERCISE_RUN_H
#define TOOLS_INSPECT_EXERCISE_RUN_H

#include "isolated_run.h"

#include <string>

// `stage` is a directory laid out as the service's, with the plugin in
// plugins/ under `fileName`; it becomes the working directory. kAccepted
// when no obligation was broken, kBroken, kRefused or kFailed (exit_status.h).
int ExercisePlugin(const std::string& stage, const std::string& fileName, CallWatch& watch);

#endif
