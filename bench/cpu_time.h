// Processor time, user and system together, as the kernel accounts it.
#ifndef BENCH_CPU_TIME_H
#define BENCH_CPU_TIME_H

#include <cstdint>

namespace bench {

// Nanoseconds of every thread of this process, and of the calling thread.
int64_t ProcessCpuNs();
int64_t ThreadCpuNs();

}  // namespace bench

#endif
