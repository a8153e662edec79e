// The functions a shared library exports, read from the file's dynamic
// symbol table: also those the loader is never asked for, such as an entry
// exported under a mangled C++ name.
#ifndef TOOLS_INSPECT_EXPORTED_SYMBOLS_H
#define TOOLS_INSPECT_EXPORTED_SYMBOLS_H

#include <string>
#include <vector>

// Defined functions of default visibility, as the linker names them. Empty
// for a file that is no 64-bit ELF object or whose tables are out of bounds.
std::vector<std::string> ExportedFunctions(const std::string& path);

#endif
