/* Frame counter: counts the synthetic camera's frames and prints the count
 * when the service stops. The smallest plugin that takes events. */
#include <dvrplugin_helpers.h>

#include <stdio.h>

/* The camera's frames: type 0x100 with class bit 24, a live stream. */
#define FRAME_EVENT 0x1000100ULL

static unsigned long g_frames; /* only the core's event thread counts */

/* PI_ENTRY defines an exported entry; a misspelt name does not build. */
PI_ENTRY(Load)
{
    _PILoadOut* self = (_PILoadOut*)out;
    self->id = 0x10005; /* unique among the plugins */
    /* Masks are matched against the queued form of an identifier, where the
     * class bits move up one place: 0x1000100 becomes 0x2000100. */
    self->eventMasks[0] = PI_QUEUED_FORM(FRAME_EVENT); /* category 0 */
    self->acceptsWrite = 1;                            /* deliver them through Write */
    return 0;
}

PI_ENTRY(Write)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    if (event->eventId == FRAME_EVENT)
        ++g_frames;
    return 0; /* keep stays 0: the core may free the frame now */
}

PI_ENTRY(Close)
{
    printf("frame counter: %lu camera frames seen\n", g_frames);
    fflush(stdout);
    return 0;
}
