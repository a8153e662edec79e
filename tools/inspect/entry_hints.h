// Why an entry the service looks for may be missing although the author
// wrote it: exported with C++ linkage, or under another case. The service
// never calls such an export, and says nothing about it.
#ifndef TOOLS_INSPECT_ENTRY_HINTS_H
#define TOOLS_INSPECT_ENTRY_HINTS_H

#include <string>
#include <vector>

// One hint for each function of `exported` that stands for one of the
// `missing` entry names, e.g. for "_Z4LoadPvS_" when "Load" is missing.
std::vector<std::string> EntryHints(const std::vector<std::string>& exported, const std::vector<std::string>& missing);

#endif
