// The readings of the host that the scheduler takes, and what it asks of the
// heap. Tests derive from this to drive the clock, the memory figures and the
// heap reading, and to see the heap's calls; the defaults are the real calls.
#ifndef SCHEDULER_SYSTEM_SERVICES_H
#define SCHEDULER_SYSTEM_SERVICES_H

#include <cstddef>
#include <cstdint>
#include <ctime>

struct sysinfo;
struct utsname;

class SystemServices {
public:
    virtual ~SystemServices() = default;
    // Wall-clock seconds since the epoch.
    virtual time_t Now();
    virtual bool MemoryInfo(struct sysinfo& info);
    virtual bool MachineName(struct utsname& name);
    // The memory limit of the process's control group; false when it has none.
    virtual bool ControlGroupMemoryLimit(uint64_t& bytes);
    // Bytes the program holds on the heap; false when no reading is to be had.
    virtual bool AllocatedBytes(size_t& bytes);
    // Hands the heap's free pages back to the system, which the allocator
    // would otherwise keep for later.
    virtual void ReleaseFreeMemory();
};

SystemServices& RealSystem();

#endif
