/* The helpers of dvrplugin_helpers.h as compiled by a C99 compiler. */
#ifndef TESTS_PLUGIN_API_HELPER_RECORDS_H
#define TESTS_PLUGIN_API_HELPER_RECORDS_H

#include <dvrplugin.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t RaiseFromC(PIEntry eventEntry, _EventParmsIn* event);
int32_t ReleaseFromC(PIEntry eventEntry, uint64_t ownId, void* buffer);
int32_t CancelFromC(PIEntry eventEntry, uint64_t request);
uint8_t KeyFrameFromC(const _PIWriteIn* event);

#ifdef __cplusplus
}
#endif

#endif
