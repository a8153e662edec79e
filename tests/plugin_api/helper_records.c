/* The helpers compiled as C99, for the test to compare with C++. */
#include "helper_records.h"

#include <dvrplugin_helpers.h>

int32_t RaiseFromC(PIEntry eventEntry, _EventParmsIn* event) { return PIRaise(eventEntry, event); }

int32_t ReleaseFromC(PIEntry eventEntry, uint64_t ownId, void* buffer)
{
    return PIReleaseBuffer(eventEntry, ownId, buffer);
}

int32_t CancelFromC(PIEntry eventEntry, uint64_t request) { return PICancelRead(eventEntry, request); }

uint8_t KeyFrameFromC(const _PIWriteIn* event) { return PIWriteKeyFrame(event); }
