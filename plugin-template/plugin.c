/*
 * A plugin to start from: it builds as it is, the service accepts it, and it
 * counts the core's log lines. Choose its identifier, rename it, fill in the
 * entries you need and delete the others. The plugin author's guide,
 * plugin-guide.md (installed beside this template), states every rule the
 * comments refer to.
 */
#include <dvrplugin_helpers.h>

#include <stdio.h>

/* Unique among the plugins of your system: see "Choosing identifiers". */
#define MY_PLUGIN_ID 0x20001ULL

/* The events this plugin takes: the core's log lines, in category 6. */
#define MY_EVENT EVENT_ID_LOG

static PIEntry g_raise;        /* the core's event entry, valid until Unload returns */
static unsigned long g_events; /* counted on the core's event thread only */

/* PI_ENTRY defines an exported entry; a misspelt name does not build. */
PI_ENTRY(Load)
{
    _PILoadOut* self = (_PILoadOut*)out;
    g_raise = ((const _PILoadIn*)in)->eventEntry;
    self->id = MY_PLUGIN_ID;
    /* A mask for an identifier is its queued form (class bits up one). */
    self->eventMasks[6] = PI_QUEUED_FORM(MY_EVENT);
    self->acceptsWrite = 1;
    return 0; /* non-zero, or a non-zero self->error, refuses the plugin */
}

PI_ENTRY(Open)
{
    /* Every plugin is loaded now: start your threads here. Events raised now
     * are delivered once every plugin is open; raise them with PIRaise. */
    return 0; /* the open code in plugins.xml */
}

PI_ENTRY(Write)
{
    const _PIWriteIn* event = (const _PIWriteIn*)in;
    /* The core's one event thread calls this for every plugin: return soon.
     * To use the payload after returning, set ((_PIWriteOut*)out)->keep = 1
     * and give it back later with PIReleaseBuffer. */
    if (event->eventId == MY_EVENT)
        ++g_events;
    return 0;
}

PI_ENTRY(Close)
{
    /* Delivery has stopped: stop your threads, release what you kept. */
    printf("my plugin: %lu log lines seen\n", g_events);
    fflush(stdout);
    return 0;
}

PI_ENTRY(Unload)
{
    /* The library is unmapped when this returns: no code of yours may run
     * any more, on any thread. */
    return 0;
}
