// What a process holds that a plugin may leave behind: threads and open
// file descriptors, read from /proc.
#ifndef TOOLS_INSPECT_PROCESS_STATE_H
#define TOOLS_INSPECT_PROCESS_STATE_H

#include <cstddef>
#include <map>
#include <string>

// The threads of this process.
size_t ThreadCount();

// The open descriptors of this process, each with what it leads to
// ("/tmp/x", "pipe:[1234]", "socket:[5678]").
std::map<int, std::string> OpenDescriptors();

#endif
