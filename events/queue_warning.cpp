#include "core/dvrcore.h"

#include <wx/log.h>

namespace {

// The queue has no bound by design; past these it is worth a word, since a
// flood at a slow subscriber grows the process until the kernel ends it and
// holds back everything queued behind it.
const size_t kManyQueuedEvents = 10000;
const int64_t kLongWaitMs = 5000;
const int64_t kMsBetweenWarnings = 30000;

}  // namespace

void dvrcore::WatchQueue()
{
    const int64_t now = zq::events::CoarseMilliseconds();
    const size_t queued = m_events.Size();
    const int64_t since = m_deliveryWatch.DeliveringSince();
    const int64_t waited = since == 0 ? 0 : now - since;
    if (queued < kManyQueuedEvents && waited < kLongWaitMs)
        return;
    if (m_lastQueueWarning != 0 && now - m_lastQueueWarning < kMsBetweenWarnings)
        return;
    m_lastQueueWarning = now;
    int64_t heldUp = 0;
    const size_t slowest = m_deliveryWatch.TakeSlowest(heldUp);
    // The table does not change while the scheduler runs.
    const std::string name = slowest < m_plugins.size() ? m_plugins[slowest].fileName : "no plugin";
    wxLogWarning("%zu events wait for delivery, the one being delivered for %lld ms; plugin %s holds delivery "
                 "back (%lld ms in its Write or IOCTL since the last warning)",
                 queued, static_cast<long long>(waited), wxString(name.c_str(), *wxConvFileName),
                 static_cast<long long>(heldUp));
}
