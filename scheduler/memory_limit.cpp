#include "scheduler/memory_limit.h"

#include "scheduler/system_services.h"

#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace zq {
namespace core {

uint64_t MemoryLimit(SystemServices& system)
{
    const uint64_t kTwoGiB = 2147483648ULL;
    const uint64_t kThreeGiB = 3221225472ULL;
    struct sysinfo info {};
    struct utsname name {};
    if (!system.MemoryInfo(info) || !system.MachineName(name))
        return kTwoGiB;
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    if (total > kThreeGiB)
        return strcmp(name.machine, "x86_64") == 0 ? kThreeGiB : kTwoGiB;
    if (total > kTwoGiB)
        return kTwoGiB;
    return total;
}

}  // namespace core
}  // namespace zq
