// Runs a piece of work in a child process, so that a plugin which crashes or
// ends its process takes down only the child.
#ifndef TOOLS_INSPECT_ISOLATED_RUN_H
#define TOOLS_INSPECT_ISOLATED_RUN_H

#include <functional>

// The ExitStatus that `work` returned in the child. When the child died
// before returning one, says so on standard output and gives kCrashed.
int RunIsolated(const std::function<int()>& work);

#endif
