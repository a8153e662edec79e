#include "core/flat_plugin_event.h"

#include "core/dvrcore.h"
#include <test_points.h>
#include <thread_log.h>

#include <atomic>
#include <thread>

namespace {

// Calls of the event entry inside the core now. A plugin thread may call the
// entry after the host has destroyed the core (a plugin fault, but not one
// that may corrupt memory): the core leaves the entry, waits for the calls
// inside it, and later calls find no core and are refused.
std::atomic<int> g_callsInside{0};

}  // namespace

extern "C" int FlatPluginEvent(void* in, void* out)
{
    // Nothing to write a result into, or nothing to read: there is no event.
    if (in == nullptr || out == nullptr)
        return 0;
    zq::LogPromptlyFromThisThread();
    ++g_callsInside;
    if (dvrcore* core = g_pDVRCore.load()) {
        DVR_TEST_POINT("event entry: core found");
        core->PluginEvent(static_cast<_EventParmsIn*>(in), static_cast<_EventParmsOut*>(out));
    } else {
        static_cast<_EventParmsOut*>(out)->result = EVR_REFUSED;
    }
    --g_callsInside;
    return 0;
}

void LeaveEventEntry(dvrcore* core)
{
    dvrcore* expected = core;
    if (!g_pDVRCore.compare_exchange_strong(expected, nullptr))
        return;
    while (g_callsInside.load() != 0) {
        DVR_TEST_POINT("event entry: a call is inside");
        std::this_thread::yield();
    }
}
