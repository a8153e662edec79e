// Which plugins an event reaches by subscription.
#ifndef WORKERS_SUBSCRIPTION_H
#define WORKERS_SUBSCRIPTION_H

#include <dvrplugin.h>

#include <cstdint>

namespace zq {
namespace workers {

// The identifier as queued events are matched: class bits move up one place.
inline uint64_t QueuedForm(uint64_t eventId) { return PI_QUEUED_FORM(eventId); }

// The identifier as read requests are matched: class bits move down one place.
inline uint64_t RequestForm(uint64_t eventId) { return PI_REQUEST_FORM(eventId); }

// True when, for some category flagged in `flags`, every bit of the folded
// identifier is in the plugin's mask of that category.
inline bool Subscribed(const _PILoadOut& info, uint64_t flags, uint64_t folded)
{
    static const uint64_t kCategoryFlags[PI_EVENT_MASKS] = {
        EVF_CATEGORY_0, EVF_CATEGORY_1, EVF_CATEGORY_2, EVF_CATEGORY_3, EVF_CATEGORY_4,
        EVF_CATEGORY_5, EVF_CATEGORY_6, EVF_CATEGORY_7, EVF_CATEGORY_8};
    for (int k = 0; k < PI_EVENT_MASKS; ++k) {
        if ((flags & kCategoryFlags[k]) && (folded & info.eventMasks[k]) == folded)
            return true;
    }
    return false;
}

}  // namespace workers
}  // namespace zq

#endif
