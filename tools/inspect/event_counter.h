// The event entry the tool hands to a plugin's Load: it takes every event,
// answers EVR_OK and only counts, so a plugin can raise events from Load and
// from its own threads until Unload returns.
#ifndef TOOLS_INSPECT_EVENT_COUNTER_H
#define TOOLS_INSPECT_EVENT_COUNTER_H

#include <cstdint>

// Same signature as PIEntry.
extern "C" int CountEvent(void* in, void* out);

// Events taken so far.
uint64_t CountedEvents();

#endif
