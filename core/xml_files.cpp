#include "core/xml_files.h"

#include <tinyxml.h>

#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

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

namespace {

// The document's own file form, with every write error noticed: a full
// disk shows only at flush or close.
bool WriteWhole(const TiXmlDocument& document, const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool written = document.SaveFile(file) && std::fflush(file) == 0 && std::ferror(file) == 0 && fsync(fileno(file)) == 0;
    written = std::fclose(file) == 0 && written;
    return written;
}

}  // namespace

bool SaveFileProtected(const TiXmlDocument& document, const char* name)
{
    const std::string temporary = std::string(name) + ".tmp." + std::to_string(getpid());
    if (WriteWhole(document, temporary) && std::rename(temporary.c_str(), name) == 0)
        return true;
    std::remove(temporary.c_str());
    return false;
}

}  // namespace core
}  // namespace zq
