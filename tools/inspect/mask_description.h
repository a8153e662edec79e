// A plugin's masks in words: which identifiers each makes it take through
// Write and through Read, and the bits of a mask that can never match.
#ifndef TOOLS_INSPECT_MASK_DESCRIPTION_H
#define TOOLS_INSPECT_MASK_DESCRIPTION_H

#include <dvrplugin.h>

#include <string>
#include <vector>

struct MaskDescription {
    std::vector<std::string> lines;     // what the mask takes, one use a line
    std::vector<std::string> warnings;  // bits or whole masks that match nothing
};

// Mask `category` of the plugin described by `self`; nothing for a mask of 0.
MaskDescription DescribeMask(int category, const _PILoadOut& self);

#endif
