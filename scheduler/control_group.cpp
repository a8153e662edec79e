#include "scheduler/control_group.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace zq {
namespace core {

namespace {

struct Version {
    const char* fileSystem;  // in the mount table
    const char* limitFile;
    bool unified;  // version 2: one hierarchy for every controller
};

const Version kVersions[] = {
    {"cgroup2", "memory.max", true},
    {"cgroup", "memory.limit_in_bytes", false},
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The mount table writes a space, a tab, a newline and a backslash in a path
// as three octal digits after a backslash.
std::string Unescaped(const std::string& path)
{
    std::string plain;
    for (size_t n = 0; n < path.size(); ++n) {
        const std::string digits = path.substr(n + 1, 3);
        if (path[n] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
            plain += static_cast<char>(std::stoi(digits, nullptr, 8));
            n += 3;
        } else {
            plain += path[n];
        }
    }
    return plain;
}

// The process's group in the hierarchy of `version`, from
// "/proc/self/cgroup": "0::/path" for version 2, "N:controllers:/path" with
// "memory" among the controllers for version 1.
bool GroupPath(const std::string& root, const Version& version, std::string& path)
{
    for (const auto& line : Lines(root + "/proc/self/cgroup")) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::vector<std::string> names = Split(controllers, ',');
        const bool memory = std::find(names.begin(), names.end(), "memory") != names.end();
        if (version.unified ? line.compare(0, 3, "0::") == 0 : memory) {
            path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// Where the hierarchy of `version` is mounted, and which of its groups
// the mount shows at that place, from "/proc/self/mountinfo".
bool Mount(const std::string& root, const Version& version, std::string& mountRoot, std::string& mountPoint)
{
    for (const auto& line : Lines(root + "/proc/self/mountinfo")) {
        const std::vector<std::string> fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4 || dash[1] != version.fileSystem)
            continue;
        const std::vector<std::string> options = Split(dash[3], ',');
        if (!version.unified && std::find(options.begin(), options.end(), "memory") == options.end())
            continue;
        mountRoot = Unescaped(fields[3]);
        mountPoint = Unescaped(fields[4]);
        return true;
    }
    return false;
}

// The limit in the file; false for "max" or anything that is no number.
bool ReadLimit(const std::string& file, uint64_t& bytes)
{
    std::ifstream in(file);
    std::string text;
    if (!(in >> text))
        return false;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bytes);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

bool LowestLimit(const std::string& root, const Version& version, uint64_t& bytes)
{
    std::string group, mountRoot, mountPoint;
    if (!GroupPath(root, version, group) || !Mount(root, version, mountRoot, mountPoint))
        return false;
    // The group as a path below the mount; a group the mount does not show
    // leaves the mount's own group.
    std::string below;
    if (mountRoot == "/")
        below = group == "/" ? "" : group;
    else if (group.compare(0, mountRoot.size(), mountRoot) == 0 &&
             (group.size() == mountRoot.size() || group[mountRoot.size()] == '/'))
        below = group.substr(mountRoot.size());
    bool found = false;
    for (;;) {
        uint64_t limit = 0;
        if (ReadLimit(root + mountPoint + below + "/" + version.limitFile, limit) && (!found || limit < bytes)) {
            bytes = limit;
            found = true;
        }
        if (below.empty())
            return found;
        const size_t parent = below.rfind('/');
        below.erase(parent == std::string::npos ? 0 : parent);
    }
}

}  // namespace

bool ReadControlGroupMemoryLimit(const std::string& root, uint64_t& bytes)
{
    bool found = false;
    for (const Version& version : kVersions) {
        uint64_t limit = 0;
        if (LowestLimit(root, version, limit) && (!found || limit < bytes)) {
            bytes = limit;
            found = true;
        }
    }
    return found;
}

}  // namespace core
}  // namespace zq
