// A plugin's masks in words: which identifiers each makes it take through
// Write and through Read, and the bits of a mask that can never match.
#ifndef TOOLS_INSPECT_MASK_DESCRIPTION_H
#define TOOLS_INSPECT_MASK_DESCRIPTION_H

#include <dvrplugin.h>

#include <string>
#include <vector>

struct MaskDescription {
    std::vector<std::string> lines;     // what the mask takes, one use a line
    std::vector<std::string> warnings;  // bits or whole masks that match nothing through an entry
    // Of those, the ones that match nothing through any entry the plugin
    // takes events with: a bit 24 that Read cannot use either, say.
    std::vector<std::string> neverMatch;

    void Warn(const std::string& warning, bool never)
    {
        warnings.push_back(warning);
        if (never)
            neverMatch.push_back(warning);
    }
};

// Mask `category` of the plugin described by `self`; nothing for a mask of 0.
MaskDescription DescribeMask(int category, const _PILoadOut& self);

// The bits an identifier may have to be taken under `mask`, undoing the
// folds: a queued identifier's class bits sit one place higher in the mask,
// a read request's one place lower. The queued form drops bit 63, so that
// bit of an event's identifier never counts.
uint64_t QueuedIdentifierBits(uint64_t mask);
uint64_t RequestIdentifierBits(uint64_t mask);

#endif
