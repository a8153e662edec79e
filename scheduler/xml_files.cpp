#include "scheduler/xml_files.h"

#include "scheduler/protected_file.h"

#include <tinyxml.h>

#include <new>
#include <sys/stat.h>

namespace zq {
namespace core {

bool LoadFileProtected(TiXmlDocument& document, const char* name)
{
    // The document library sizes its buffer from the file's end: a directory
    // claims an end near 2^63, and a huge file would take all memory. The
    // core's documents are a few hundred bytes.
    const off_t kLargestDocument = 1 << 20;
    struct stat status {};
    if (stat(name, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kLargestDocument)
        return false;
    try {
        return document.LoadFile(name, TIXML_ENCODING_UNKNOWN);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool SaveFileProtected(const TiXmlDocument& document, const char* name)
{
    return WriteFileProtected(name, [&document](FILE* file) { return document.SaveFile(file); });
}

}  // namespace core
}  // namespace zq
