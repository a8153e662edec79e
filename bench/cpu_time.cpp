/*
 * Reads the POSIX process-wide and per-thread processor clocks, folding seconds and nanoseconds
 * into one nanosecond count.
 */
#include "cpu_time.h"

#include <ctime>

namespace bench {

namespace {

int64_t ClockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }
int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace bench
