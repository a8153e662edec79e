/* A plugin that hangs: once the file "block" appears in the service's
 * working directory, it raises an event to itself and never returns from
 * the Write that delivers it, holding the core's event handler for good. */
#define _POSIX_C_SOURCE 200809L

#include <dvrplugin.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define BLOCKING_ID 0xB10CULL
#define BLOCK_EVENT 0x7ULL /* no class bits: its queued form is itself */

static PIEntry g_raise;
static pthread_t g_watcher;
static int g_watching;
static int g_closing; /* read and written with atomic builtins */

static void RaiseBlockEvent(void)
{
    _EventParmsIn event = {.size = sizeof event, .version = 1, .source = BLOCKING_ID,
                           .flags = EVF_CATEGORY_1, .eventId = BLOCK_EVENT};
    _EventParmsOut result = {.size = sizeof result, .version = 1};
    g_raise(&event, &result);
}

static void* Watch(void* unused)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    (void)unused;
    while (!__atomic_load_n(&g_closing, __ATOMIC_RELAXED)) {
        if (access("block", F_OK) == 0) {
            RaiseBlockEvent();
            break;
        }
        nanosleep(&pause, NULL);
    }
    return NULL;
}

EXPORT int Load(void* in, void* out)
{
    _PILoadOut* self = (_PILoadOut*)out;
    g_raise = ((_PILoadIn*)in)->eventEntry;
    self->id = BLOCKING_ID;
    self->eventMasks[1] = BLOCK_EVENT;
    self->acceptsWrite = 1;
    return 0;
}

EXPORT int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    g_watching = pthread_create(&g_watcher, NULL, Watch, NULL) == 0;
    return g_watching ? 0 : 1;
}

EXPORT int Write(void* in, void* out)
{
    (void)out;
    if (((const _PIWriteIn*)in)->eventId == BLOCK_EVENT) {
        for (;;)
            pause();
    }
    return 0;
}

EXPORT int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    __atomic_store_n(&g_closing, 1, __ATOMIC_RELAXED);
    if (g_watching)
        pthread_join(g_watcher, NULL);
    return 0;
}
