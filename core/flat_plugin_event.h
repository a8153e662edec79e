// The event entry that plugins receive in their Load call.
#ifndef CORE_FLAT_PLUGIN_EVENT_H
#define CORE_FLAT_PLUGIN_EVENT_H

extern "C" {
// in: _EventParmsIn*, out: _EventParmsOut*. Same shape as the plugins' own
// entries; forwards to the core and always returns 0, the outcome being in
// out->result.
int FlatPluginEvent(void* in, void* out);
}

class dvrcore;

// Takes `core` off the event entry, if it is the one the entry reaches, and
// returns once no call is inside it any more; later calls are refused.
void LeaveEventEntry(dvrcore* core);

#endif
