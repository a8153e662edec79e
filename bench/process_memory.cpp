/*
 * Reads this process's resident size and peak from /proc/self/status, and resets the peak through
 * /proc/self/clear_refs.
 */
#include "process_memory.h"

#include <fstream>
#include <string>

namespace bench {

namespace {

uint64_t StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon keeps a longer field name with this prefix from matching; stoull stops before
        // the kB unit.
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

}  // namespace

uint64_t ResidentKiB() { return StatusKiB("VmRSS"); }

uint64_t PeakResidentKiB() { return StatusKiB("VmHWM"); }

bool ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace bench
