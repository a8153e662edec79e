#include "core/xml_files.h"

#include <tinyxml.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace zq {
namespace core {

bool LoadFileProtected(TiXmlDocument& document, const char* name)
{
    return document.LoadFile(name, TIXML_ENCODING_UNKNOWN);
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
