/*
 * On each scheduler pass, logs a warning when at least 10000 events are queued or the event in
 * delivery has waited 5 s, naming the plugin the handler's watch reports as slowest. Warnings come
 * at most once in 30 s.
 */
#include "events/queue_warning.h"

#include "events/event_handler.h"
#include "workers/plugin_table.h"

#include <wx/log.h>

namespace {

const size_t kManyQueuedEvents = 10000;
const int64_t kLongWaitMs = 5000;
const int64_t kMsBetweenWarnings = 30000;

}  // namespace

void QueueWarning::Look()
{
    const int64_t now = zq::events::CoarseMilliseconds();
    const size_t queued = m_handler.Queued();
    const int64_t since = m_handler.Watch().DeliveringSince();
    // A start time of 0 counts as no wait at all.
    const int64_t waited = since == 0 ? 0 : now - since;
    if (queued < kManyQueuedEvents && waited < kLongWaitMs)
        return;
    // A last warning of 0 means none yet; after a warning at 40000 ms, a pass at 65000 is skipped
    // and one at 70000 warns again.
    if (m_lastWarning != 0 && now - m_lastWarning < kMsBetweenWarnings)
        return;
    m_lastWarning = now;
    int64_t heldUp = 0;
    // Gives an index into the plugin table, and the held-up time through heldUp.
    const size_t slowest = m_handler.Watch().TakeSlowest(heldUp);
    // The table does not change while the scheduler runs.
    const auto& plugins = m_plugins.Records();
    // An index past the table's end is logged as "no plugin".
    const std::string name = slowest < plugins.size() ? plugins[slowest].fileName : "no plugin";
    wxLogWarning("%zu events wait for delivery, the one being delivered for %lld ms; plugin %s holds delivery "
                 "back (%lld ms in its Write or IOCTL since the last warning)",
                 queued, static_cast<long long>(waited), wxString(name.c_str(), *wxConvFileName),
                 static_cast<long long>(heldUp));
}
