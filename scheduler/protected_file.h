// Writing the core's own files so that neither a crash nor a full disk
// leaves one half-written.
#ifndef SCHEDULER_PROTECTED_FILE_H
#define SCHEDULER_PROTECTED_FILE_H

#include <cstdio>
#include <functional>

namespace zq {
namespace core {

// Has `write` fill a temporary file beside the file and renames it over the
// old one; the old file's mode and owner go to the new one. A `name` that is
// a link to a file keeps being a link: the file it leads to is replaced.
// Where no new file can be made beside it, a regular file is written in
// place. `write` returns false when it failed; every error of the file
// itself, one that shows only at flush or close included, fails the whole.
bool WriteFileProtected(const char* name, const std::function<bool(FILE*)>& write);

}  // namespace core
}  // namespace zq

#endif
