/*
 * Lists one directory's plugin files and splits them by whether the file name holds a fixed
 * marker; every filesystem error is taken through error codes, so a missing or unreadable
 * directory adds nothing.
 */
#include "core/plugin_files.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace zq {

void GetFiles(const fs::path& dir, const std::string& extension, std::vector<fs::path>& plain,
              std::vector<fs::path>& marked)
{
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(dir, error)) || error)
        return;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const bool isMarked = path.filename().string().find("rUVIdi") != std::string::npos;
        boost::system::error_code entryError;
        if (!fs::is_regular_file(fs::status(path, entryError)) || entryError)
            continue;
        // The match is exact and case-sensitive: with ".so", boost's extension() of "a.so.1" is
        // ".1", so that file is left out.
        if (path.extension() != fs::path(extension))
            continue;
        (isMarked ? marked : plain).push_back(path);
    }
}

}  // namespace zq
