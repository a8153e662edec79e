// The memory limit the kernel holds the process to through its control
// group, as a container or a service unit sets it.
#ifndef SCHEDULER_CONTROL_GROUP_H
#define SCHEDULER_CONTROL_GROUP_H

#include <cstdint>
#include <string>

namespace zq {
namespace core {

// The lowest limit of the process's control group and of the groups above
// it up to the root of their hierarchy: "memory.max" of version 2,
// "memory.limit_in_bytes" of version 1, whichever the system has. False when
// no group sets one ("max", or no such file). Every path is read below
// `root`: "" for the running system.
bool ReadControlGroupMemoryLimit(const std::string& root, uint64_t& bytes);

}  // namespace core
}  // namespace zq

#endif
