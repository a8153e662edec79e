#include "await_thread.h"

#include <wx/log.h>

#include <algorithm>

namespace zq {

void AwaitFinished(const pt::thread& thread, const char* what)
{
    // Most threads end within a millisecond of the request: the first polls
    // come quickly, later ones every 100 ms.
    const int kLongestPollMs = 100;
    const int kMsBetweenNotes = 5000;
    int pollMs = 1;
    int sinceNoteMs = 0;
    while (!thread.get_finished()) {
        pt::psleep(pollMs);
        sinceNoteMs += pollMs;
        if (sinceNoteMs >= kMsBetweenNotes) {
            wxLogWarning("still waiting for the %s thread to stop", what);
            sinceNoteMs = 0;
        }
        pollMs = std::min(2 * pollMs, kLongestPollMs);
    }
}

}  // namespace zq
