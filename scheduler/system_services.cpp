/*
 * Holds the real host readings. Each one calls the system or the allocator and reports success as
 * a bool. The heap figures and the release come from tcmalloc only in DVR_WITH_TCMALLOC builds,
 * and do nothing otherwise.
 */
#include "scheduler/system_services.h"

#include "scheduler/control_group.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#ifdef DVR_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

time_t SystemServices::Now() { return time(nullptr); }

bool SystemServices::MemoryInfo(struct sysinfo& info) { return sysinfo(&info) == 0; }

bool SystemServices::MachineName(struct utsname& name) { return uname(&name) == 0; }

// An empty root reads the running system's own /proc and control group files.
bool SystemServices::ControlGroupMemoryLimit(uint64_t& bytes) { return zq::core::ReadControlGroupMemoryLimit("", bytes); }

bool SystemServices::AllocatedBytes(size_t& bytes)
{
#ifdef DVR_WITH_TCMALLOC
    return MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
#else
    // Sanitizer builds run on the sanitizer's allocator, which has no such figure.
    (void)bytes;
    return false;
#endif
}

void SystemServices::ReleaseFreeMemory()
{
#ifdef DVR_WITH_TCMALLOC
    MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

SystemServices& RealSystem()
{
    // A function-local static, built on the first call and shared by every caller after that.
    static SystemServices system;
    return system;
}
