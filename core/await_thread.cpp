/*
 * Blocks until `thread` reports finished, polling every 100 ms and logging a warning naming `what`
 * every 50 polls, roughly every five seconds.
 */
#include "core/await_thread.h"

#include <wx/log.h>

namespace zq {
namespace core {

void AwaitFinished(const pt::thread& thread, const char* what)
{
    const int kPollMs = 100;
    const int kPollsBetweenNotes = 50;
    for (int polls = 1; !thread.get_finished(); ++polls) {
        pt::psleep(kPollMs);
        if (polls % kPollsBetweenNotes == 0)
            wxLogWarning("still waiting for the %s thread to stop", what);
    }
}

}  // namespace core
}  // namespace zq
