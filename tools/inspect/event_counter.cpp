#include "event_counter.h"

#include <dvrplugin.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_events{0};

}  // namespace

extern "C" int CountEvent(void*, void* out)
{
    ++g_events;
    // Payloads and released buffers stay the plugin's: nothing is freed here.
    if (out)
        static_cast<_EventParmsOut*>(out)->result = EVR_OK;
    return 0;
}

uint64_t CountedEvents() { return g_events.load(); }
