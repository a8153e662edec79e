/*
 * Puts one mask of a plugin's self-description into sentences: for each entry the plugin accepts,
 * which identifier bits the mask lets through, plus warnings for bits that match nothing.
 * DescribeMask undoes the entry's fold with QueuedIdentifierBits or RequestIdentifierBits and
 * words the result through Takes. Each warning goes through MaskDescription::Warn, marked
 * never-matching when no other accepted entry can use the bit.
 */
#include "mask_description.h"

#include <cstdio>

namespace {

const uint64_t kTypeBits = 0xFFFFFF;
const uint64_t kBit24 = 1ULL << 24;
const uint64_t kBit63 = 1ULL << 63;
const int kClosingOrderCategory = 5;

// Digits 0 prints the value unpadded; 6 pads the type bits to full width, as in 0x00FF00.
std::string Hex(uint64_t value, int digits = 0)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Class bits by number, runs of three or more as ranges: "class bits 24,
// 26, 30-40".
std::string ClassBits(uint64_t identifierBits)
{
    std::string numbers;
    for (int bit = 24; bit < 64;) {
        if (!(identifierBits >> bit & 1)) {
            ++bit;
            continue;
        }
        int last = bit;
        while (last + 1 < 64 && (identifierBits >> (last + 1) & 1))
            ++last;
        // Bits 30 to 33 set give the run "30-33"; a pair such as 26 and 27 stays two numbers, "26,
        // 27".
        const std::string run = last - bit >= 2 ? std::to_string(bit) + "-" + std::to_string(last)
                                                : std::to_string(bit) + (last > bit ? ", " + std::to_string(last) : "");
        numbers += (numbers.empty() ? "" : ", ") + run;
        bit = last + 1;
    }
    if (numbers.empty())
        return "no class bits";
    // Singular only for one bare number, with neither comma nor dash in the list.
    return (numbers.find_first_of(",-") == std::string::npos ? "class bit " : "class bits ") + numbers;
}

// `every` is the value of `identifierBits` that lets every identifier pass.
std::string Takes(const char* entry, const char* what, uint64_t identifierBits, uint64_t every)
{
    const std::string prefix = std::string(entry) + " takes " + what + " of this category with ";
    if (identifierBits == every)
        return prefix + "any identifier";
    return prefix + "no identifier bit outside " + Hex(identifierBits) + " (type bits " +
           Hex(identifierBits & kTypeBits, 6) + ", " + ClassBits(identifierBits & ~kTypeBits) +
           ")";
}

}  // namespace

// Mask bits 25 to 63 move down to 24 to 62 and mask bit 24 is dropped; an all-ones mask gives ~bit
// 63, which Takes reads as any identifier for Write.
uint64_t QueuedIdentifierBits(uint64_t mask) { return (mask & kTypeBits) | ((mask >> 25) << 24); }
// Mask bits 23 to 62 move up to 24 to 63, so result bit 24 comes from mask bit 23 and mask bit 63
// is dropped; an all-ones mask stays all ones.
uint64_t RequestIdentifierBits(uint64_t mask) { return (mask & kTypeBits) | ((mask >> 23) << 24); }

MaskDescription DescribeMask(int category, const _PILoadOut& self)
{
    MaskDescription description;
    const uint64_t mask = self.eventMasks[category];
    if (mask == 0)
        return description;
    const std::string name = "mask " + std::to_string(category);
    if (self.acceptsWrite) {
        description.lines.push_back(Takes("Write", "events", QueuedIdentifierBits(mask), ~kBit63));
        // Read turns mask bit 24 into request bit 25, so this warning counts as never matching
        // only when Read is not accepted.
        if (mask & kBit24)
            description.Warn(
                name + " has bit 24, which is 0 in every identifier's queued form (class bits move up one place), "
                       "so it matches nothing through Write; the mask for identifier " + Hex(mask) +
                    " would be PI_QUEUED_FORM(" + Hex(mask) + ") = " + Hex(PI_QUEUED_FORM(mask)),
                !self.acceptsRead);
    }
    if (self.acceptsRead) {
        description.lines.push_back(Takes("Read", "read requests", RequestIdentifierBits(mask), ~0ULL));
        if (mask & kBit63)
            description.Warn(name + " has bit 63, which is 0 in every identifier's request form "
                                    "(class bits move down one place), so it matches nothing through Read",
                             !self.acceptsWrite);
    }
    if (category == kClosingOrderCategory)
        description.lines.push_back("also the closing order: plugins with a greater mask 5 are closed first");
    else if (!self.acceptsWrite && !self.acceptsRead)
        description.Warn(name + " matches nothing: the plugin sets neither acceptsWrite nor acceptsRead", true);
    return description;
}
