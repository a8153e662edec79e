/*
 * Gives plugins a plain C entry that hands each event to the core.
 */
#include "events/flat_plugin_event.h"

#include "core/dvrcore.h"

extern "C" int FlatPluginEvent(void* in, void* out)
{
    return g_pDVRCore->PluginEvent(static_cast<_EventParmsIn*>(in), static_cast<_EventParmsOut*>(out));
}
