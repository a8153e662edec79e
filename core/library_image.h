// A look at a plugin file before the dynamic loader maps it.
#ifndef CORE_LIBRARY_IMAGE_H
#define CORE_LIBRARY_IMAGE_H

#include <string>

namespace zq {
namespace core {

// False for an ELF file that ends before the end of a segment it asks to
// have loaded, such as a library still being copied: the loader would map
// pages beyond the end of the file and the process would die of SIGBUS on
// the first touch. Anything else is left for the loader to judge.
bool LibraryImageComplete(const std::string& path);

}  // namespace core
}  // namespace zq

#endif
