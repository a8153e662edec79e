// The subscription match and the two folds of an event identifier.
#include "workers/subscription.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zq::workers::QueuedForm;
using zq::workers::RequestForm;
using zq::workers::Subscribed;

// One identifier with the values QueuedForm and RequestForm must give for it.
struct Fold {
    uint64_t eventId;
    uint64_t queued;
    uint64_t request;
};

// Judging by the expected values, bits 0 to 23 never move while bits from 24 up shift one place.
// Take 0x1800000: queued, bit 24 goes to 25 and bit 23 stays, giving 0x2800000. For a request, bit
// 24 drops onto bit 23, which is already set, giving 0x800000.
TEST(Subscription, FoldsMoveClassBitsUpWhenQueuedAndDownForRequests)
{
    const std::vector<Fold> folds = {
        {0, 0, 0},
        {0xFFFFFF, 0xFFFFFF, 0xFFFFFF},                // type bits stay
        {EVENT_ID_LOG, 0x2000002, 0x800002},            // class bit 24 -> 25 queued, -> 23 for requests
        {EVENT_ID_XML, 0x2000010, 0x800010},
        {0x1800000, 0x2800000, 0x800000},               // class bit 24 lands on type bit 23 for requests
        {1ULL << 63, 0, 1ULL << 62},                    // bit 63 is lost in the queued form
        {1ULL << 62, 1ULL << 63, 1ULL << 61},
        {~0ULL, 0xFFFFFFFFFEFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL},
    };
    for (const Fold& fold : folds) {
        EXPECT_EQ(fold.queued, QueuedForm(fold.eventId)) << std::hex << fold.eventId;
        EXPECT_EQ(fold.request, RequestForm(fold.eventId)) << std::hex << fold.eventId;
    }
}

// Each case gives flags, an already folded identifier, the masks to load and the expected result.
struct Match {
    const char* what;
    uint64_t flags;
    uint64_t folded;
    std::vector<std::pair<int, uint64_t>> masks;  // category, mask
    bool subscribed;
};

// Subscribed wants some flagged category whose mask covers the folded identifier. With 0x5 and
// mask 0x7 nothing is left uncovered, so it matches; mask 0x4 leaves bit 0 uncovered, so it does
// not. Identifier 0 needs no mask bits, but still needs a flagged category.
TEST(Subscription, MatchNeedsEveryBitInTheMaskOfAFlaggedCategory)
{
    const std::vector<Match> matches = {
        {"identifier 0 under a flagged category with an empty mask", EVF_CATEGORY_0, 0, {}, true},
        {"identifier 0 without any category flag", 0, 0, {{0, ~0ULL}}, false},
        {"only non-category flags", EVF_BROADCAST | EVF_RELEASE | EVF_CONTROL | EVF_CANCEL_READ, 0,
         {{0, ~0ULL}, {8, ~0ULL}}, false},
        {"category 8 is flag 0x400 and mask 8", EVF_CATEGORY_8, 0x5, {{8, 0x7}}, true},
        {"mask of an unflagged category does not count", EVF_CATEGORY_8, 0x5, {{7, 0x7}}, false},
        {"one bit missing from the mask", EVF_CATEGORY_1, 0x5, {{1, 0x4}}, false},
        {"one of two flagged categories is enough", EVF_CATEGORY_1 | EVF_CATEGORY_2, 0x5, {{1, 0x4}, {2, 0xF}},
         true},
        {"queued log identifier under category 6", EVF_CATEGORY_6, 0x2000002, {{6, 0x2000002}}, true},
        {"unfolded mask misses the queued log identifier", EVF_CATEGORY_6, 0x2000002, {{6, 0x1000002}}, false},
    };
    for (const Match& match : matches) {
        // Zero-initialised for each case, so every category not listed has an empty mask.
        _PILoadOut info{};
        for (const auto& mask : match.masks)
            info.eventMasks[mask.first] = mask.second;
        EXPECT_EQ(match.subscribed, Subscribed(info, match.flags, match.folded)) << match.what;
    }
}

}  // namespace
