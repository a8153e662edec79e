// Boundary records as the core hands them over: cleared, then sized.
#ifndef WORKERS_BOUNDARY_RECORDS_H
#define WORKERS_BOUNDARY_RECORDS_H

#include <cstdint>

namespace zq {

template <typename Record>
Record MakeRecord(uint32_t version = 1)
{
    Record record{};
    record.size = sizeof(Record);
    record.version = version;
    return record;
}

}  // namespace zq

#endif
