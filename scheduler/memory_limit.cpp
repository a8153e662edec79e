#include "scheduler/memory_limit.h"

#include "scheduler/system_services.h"

#include <algorithm>
#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace zq {
namespace core {

uint64_t MemoryLimit(SystemServices& system)
{
    const uint64_t kTwoGiB = 2147483648ULL;
    const uint64_t kThreeGiB = 3221225472ULL;
    // Inside a container or a unit with a memory limit, the kernel ends the
    // process at the group's limit, whatever the machine has.
    uint64_t groupLimit = 0;
    const bool limited = system.ControlGroupMemoryLimit(groupLimit);
    struct sysinfo info {};
    struct utsname name {};
    if (!system.MemoryInfo(info) || !system.MachineName(name))
        return limited ? std::min(kTwoGiB, groupLimit) : kTwoGiB;
    uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    if (limited)
        total = std::min(total, groupLimit);
    if (total > kThreeGiB)
        return strcmp(name.machine, "x86_64") == 0 ? kThreeGiB : kTwoGiB;
    if (total > kTwoGiB)
        return kTwoGiB;
    return total;
}

}  // namespace core
}  // namespace zq
