// Loading and saving the core's XML documents.
#ifndef SCHEDULER_XML_FILES_H
#define SCHEDULER_XML_FILES_H

#include <cstdint>

class TiXmlDocument;

namespace zq {
namespace core {

// Numbers in the core's documents are signed 32-bit: the low half of a value.
inline int XmlInt(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// Loads with automatic encoding detection.
bool LoadFileProtected(TiXmlDocument& document, const char* name);
// Writes a temporary file beside the file and renames it over the old one,
// so that a crash or a full disk never leaves a truncated document behind;
// the old file's mode and owner go to the new one. A `name` that is a link to
// a file keeps being a link: the file it leads to is replaced. Where no new
// file can be made beside it, the file is written in place.
bool SaveFileProtected(const TiXmlDocument& document, const char* name);

}  // namespace core
}  // namespace zq

#endif
