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
// Writes the document the protected way (see WriteFileProtected).
bool SaveFileProtected(const TiXmlDocument& document, const char* name);

}  // namespace core
}  // namespace zq

#endif
