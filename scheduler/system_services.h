// The readings of the host that the scheduler takes. Tests derive from this
// to drive the clock, the memory figures and the heap reading; the defaults
// are the real calls.
#ifndef SCHEDULER_SYSTEM_SERVICES_H
#define SCHEDULER_SYSTEM_SERVICES_H

#include <cstddef>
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
    // Bytes the program holds on the heap; false when no reading is to be had.
    virtual bool AllocatedBytes(size_t& bytes);
};

SystemServices& RealSystem();

#endif
