// Boundary records as the core hands them over: cleared, then sized.
#ifndef CORE_BOUNDARY_RECORDS_H
#define CORE_BOUNDARY_RECORDS_H

#include <cstdint>

namespace zq {
namespace core {

template <typename Record>
Record MakeRecord(uint32_t version = 1)
{
    Record record{};
    record.size = sizeof(Record);
    record.version = version;
    return record;
}

}  // namespace core
}  // namespace zq

#endif
