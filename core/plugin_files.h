// The scan of one plugin directory.
#ifndef CORE_PLUGIN_FILES_H
#define CORE_PLUGIN_FILES_H

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace zq {

// Appends every regular file of dir (links followed) whose extension is
// exactly `extension`: to `marked` when its name holds "rUVIdi", else to
// `plain`, in listing order. Never throws; an unreadable entry is skipped.
void GetFiles(const boost::filesystem::path& dir, const std::string& extension,
              std::vector<boost::filesystem::path>& plain, std::vector<boost::filesystem::path>& marked);

}  // namespace zq

#endif
