/*
 * Helpers for plugin authors, beside the boundary header dvrplugin.h. They
 * only build the records of that header; nothing here changes the boundary.
 *
 * - The eight entries are declared here with their one signature, C linkage
 *   and default visibility. Defined after this header, an entry is exported
 *   under its own name even with -fvisibility=hidden and even in C++, where
 *   the declaration gives the definition C linkage; in C a definition with
 *   another signature fails to build.
 * - PI_ENTRY(name) defines an entry, and fails to build for a name that is
 *   no entry's: PI_ENTRY(Ioctl) stops with "unknown type name
 *   'pi_entry_named_Ioctl'" in C, "'pi_entry_named_Ioctl' does not name a
 *   type" in C++. Entry names are case-sensitive, and the service never
 *   calls an export it does not know.
 * - PIRaise, PIReleaseBuffer and PICancelRead raise events with the exact
 *   record and flags the core expects; PIWriteKeyFrame reads the key-frame
 *   byte of a delivered event.
 *
 * The plugin author's guide, plugin-guide.md (installed with the
 * documentation), says when the core calls each entry and on which thread,
 * and every rule of the events.
 */
#ifndef DVRPLUGIN_HELPERS_H
#define DVRPLUGIN_HELPERS_H

#include <dvrplugin.h>

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PI_EXPORT __attribute__((visibility("default")))

PI_EXPORT int Load(void* in, void* out);
PI_EXPORT int Unload(void* in, void* out);
PI_EXPORT int Open(void* in, void* out);
PI_EXPORT int Close(void* in, void* out);
PI_EXPORT int Read(void* in, void* out);
PI_EXPORT int Write(void* in, void* out);
PI_EXPORT int Seek(void* in, void* out);
PI_EXPORT int IOCTL(void* in, void* out);

/* Only the entries' names have these types, so PI_ENTRY rejects any other. */
typedef int pi_entry_named_Load;
typedef int pi_entry_named_Unload;
typedef int pi_entry_named_Open;
typedef int pi_entry_named_Close;
typedef int pi_entry_named_Read;
typedef int pi_entry_named_Write;
typedef int pi_entry_named_Seek;
typedef int pi_entry_named_IOCTL;

/* PI_ENTRY(Load) { ... } defines `int Load(void* in, void* out)`; either
 * parameter may go unused without a warning. */
#define PI_ENTRY(name) \
    pi_entry_named_##name name(void* in __attribute__((unused)), void* out __attribute__((unused)))

/* Stamps `event` (size 224, version 1), raises it and returns the core's
 * answer, one of EVR_*. Clear the record before filling it: every field left
 * alone must be 0. Any thread, from the start of Load until Unload returns;
 * never from a signal handler, since the core takes locks. The core has
 * copied record and payload when this returns. */
static inline int32_t PIRaise(PIEntry eventEntry, _EventParmsIn* event)
{
    _EventParmsOut result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    result.version = 1;
    event->size = sizeof *event;
    event->version = 1;
    eventEntry(event, &result);
    return result.result;
}

/* Gives back `buffer`, which a Write or IOCTL call delivered and the plugin
 * kept (keep = 1): flags exactly EVF_RELEASE, source the plugin's own id.
 * Once for each buffer kept. */
static inline int32_t PIReleaseBuffer(PIEntry eventEntry, uint64_t ownId, void* buffer)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.data = buffer;
    event.source = ownId;
    event.flags = EVF_RELEASE;
    return PIRaise(eventEntry, &event);
}

/* Cancels read request `request`: flags exactly EVF_CANCEL_READ, source 0.
 * Request numbers are shared by all plugins: this cancels the request of
 * that number for every plugin that raised one. */
static inline int32_t PICancelRead(PIEntry eventEntry, uint64_t request)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.request = request;
    event.flags = EVF_CANCEL_READ;
    return PIRaise(eventEntry, &event);
}

/* The `keyFrame` byte of a delivered event. A Write call carries the bytes
 * from offset 56 of the raised record in `rest`, so it is not at the offset
 * it has in _EventParmsIn. */
static inline uint8_t PIWriteKeyFrame(const _PIWriteIn* event)
{
    return event->rest[offsetof(_EventParmsIn, keyFrame) - offsetof(_EventParmsIn, specific1)];
}

#ifdef __cplusplus
}
#endif

#endif /* DVRPLUGIN_HELPERS_H */
