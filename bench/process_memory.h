// The resident memory of this process, as the kernel reports it.
#ifndef BENCH_PROCESS_MEMORY_H
#define BENCH_PROCESS_MEMORY_H

#include <cstdint>

namespace bench {

// VmRSS and VmHWM (peak) from /proc/self/status, in KiB; 0 when unreadable.
uint64_t ResidentKiB();
uint64_t PeakResidentKiB();
// Starts a new peak from the present size; false when the kernel refused.
bool ResetPeakResident();

}  // namespace bench

#endif
