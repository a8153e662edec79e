/* A plugin for the inspection tool's tests. Its compile definitions choose
 * how it behaves in Load and which entries it exports. By default it raises
 * two events from Load, describes itself fully and says so when unloaded. */
#define _POSIX_C_SOURCE 200809L /* pause */

#include <dvrplugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef PLUGIN_ID
#define PLUGIN_ID 0x1234ULL
#endif
#ifndef LOAD_RESULT
#define LOAD_RESULT 0
#endif
#ifndef LOAD_ERROR
#define LOAD_ERROR 0
#endif

#define EXPORT __attribute__((visibility("default")))

#ifndef WITHOUT_LOAD
/* Raises one event; false unless the host took it. */
static int RaiseEvent(const _PILoadIn* host)
{
    _EventParmsIn event;
    _EventParmsOut result;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.source = PLUGIN_ID;
    event.flags = EVF_CATEGORY_6;
    event.eventId = EVENT_ID_LOG;
    memset(&result, 0, sizeof(result));
    result.size = sizeof(result);
    result.version = 1;
    result.result = -100;
    host->eventEntry(&event, &result);
    return result.result == EVR_OK;
}

EXPORT int Load(void* in, void* out)
{
    const _PILoadIn* host = (const _PILoadIn*)in;
    _PILoadOut* self = (_PILoadOut*)out;
    int k;
#ifdef CRASH_IN_LOAD
    /* A signal that sanitizer runtimes leave alone, unlike SIGSEGV. */
    abort();
#endif
#ifdef EXIT_IN_LOAD
    exit(0);
#endif
#ifdef HANG_IN_LOAD
    for (;;)
        pause();
#endif
    self->id = PLUGIN_ID;
    for (k = 0; k < PI_EVENT_MASKS; ++k)
        self->eventMasks[k] = 0x100ULL << k;
    self->wantsWorker = 1;
    self->acceptsRead = 1;
    self->acceptsWrite = 1;
#ifdef RAW_IDENTIFIER_MASK
    /* The camera's frame identifier itself, not its queued form. */
    memset(self->eventMasks, 0, sizeof self->eventMasks);
    self->eventMasks[0] = 0x1000100ULL;
    self->acceptsRead = 0;
#endif
    self->error = LOAD_ERROR;
    /* An event the host did not take shows as error 99. */
    if (!RaiseEvent(host) || !RaiseEvent(host))
        self->error = 99;
    return LOAD_RESULT;
}
#endif

EXPORT int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    puts("inspected plugin: Unload");
    fflush(stdout);
    return 0;
}

#ifndef WITHOUT_IO
EXPORT int Read(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

EXPORT int Write(void* in, void* out)
{
    (void)in;
    (void)out;
    return 0;
}

#ifdef WRONG_CASE_IOCTL
EXPORT int Ioctl(void* in, void* out)
#else
EXPORT int IOCTL(void* in, void* out)
#endif
{
    (void)in;
    (void)out;
    return 0;
}
#endif
