/* Frame counter: counts the synthetic camera's frames and prints the count
 * when the service stops. The smallest plugin that takes events. */
#include <dvrplugin.h>

#include <stdio.h>

/* The camera's frames: type 0x100 with class bit 24, a live stream. */
#define FRAME_EVENT 0x1000100ULL
/* Masks are matched against the queued form of an identifier, where the
 * class bits move up one place: 0x1000100 becomes 0x2000100. */
#define FRAME_MASK 0x2000100ULL

#define EXPORT __attribute__((visibility("default")))

static unsigned long g_frames; /* only the core's event thread counts */

EXPORT int Load(void* in, void* out)
{
    _PILoadOut* self = (_PILoadOut*)out;
    (void)in;
    self->id = 0x10005;              /* unique among the plugins */
    self->eventMasks[0] = FRAME_MASK; /* category 0 */
    self->acceptsWrite = 1;          /* deliver them through Write */
    return 0;
}

EXPORT int Write(void* in, void* out)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    (void)out;
    if (event->eventId == FRAME_EVENT)
        ++g_frames;
    return 0; /* keep stays 0: the core may free the frame now */
}

EXPORT int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    printf("frame counter: %lu camera frames seen\n", g_frames);
    fflush(stdout);
    return 0;
}
