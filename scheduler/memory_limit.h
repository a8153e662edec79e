#ifndef SCHEDULER_MEMORY_LIMIT_H
#define SCHEDULER_MEMORY_LIMIT_H

#include <cstdint>

class SystemServices;

namespace zq {
namespace core {

// Heap bytes above which memory counts as low: 3 GiB on a big x86_64 host,
// 2 GiB on other hosts above 2 GiB, else the whole memory; 2 GiB when the
// host cannot be read. A host's memory is the smaller of the machine's and
// the limit of the process's control group, where it has one; that limit
// also caps the 2 GiB of a host that cannot be read.
uint64_t MemoryLimit(SystemServices& system);

}  // namespace core
}  // namespace zq

#endif
