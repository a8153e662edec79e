// The memory limit of the process's control group, read from a /proc and a
// /sys laid out in a temporary directory as the kernel lays them out.
#include "scheduler/control_group.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <map>
#include <optional>

namespace fs = boost::filesystem;

namespace {

// Sizes in the cases are written as multiples of this, so 1073741824 bytes reads as 1024 * kMiB.
const uint64_t kMiB = 1ULL << 20;

using Files = std::map<std::string, std::string>;

// One simulated system, made of the files that exist below the temporary root and the limit the
// reader should report for them.
struct GroupCase {
    const char* name;
    // Each key is an absolute path as the kernel shows it, and it is joined below the temporary
    // root. An empty map leaves no /proc at all.
    Files files;  // path below the root: content
    // nullopt means the reader must return false.
    std::optional<uint64_t> limit;
};

// In a mountinfo line, the fourth field is the group path mounted there and the fifth is the mount
// point. After " - " comes the filesystem type, and cgroup2 marks the unified hierarchy.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV1Mounts = "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                              "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
                              "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// Lines have the form hierarchy:controllers:path. The memory controller's line puts the process in
// /process_api/box, while "0::/" is the unified entry.
const std::string kV1Cgroups = "4:memory:/process_api/box\n2:cpu,cpuacct:/\n0::/\n";
// The unit's group directory under the version 2 mount, shared by the Version2 cases.
const std::string kService = "/sys/fs/cgroup/system.slice/dvr.service/";

// In the MountPointWithASpace case, mountinfo escapes the space as \040, so the limit must be
// found under "/sys/fs/c group".
const GroupCase kGroupCases[] = {
    {"Version2Unit",
     {{"/proc/self/cgroup", "0::/system.slice/dvr.service\n"},
      {"/proc/self/mountinfo", kV2Mount},
      {kService + "memory.max", "1073741824\n"},
      {"/sys/fs/cgroup/system.slice/memory.max", "max\n"}},
     1024 * kMiB},
    {"Version2Unlimited",
     {{"/proc/self/cgroup", "0::/system.slice/dvr.service\n"},
      {"/proc/self/mountinfo", kV2Mount},
      {kService + "memory.max", "max\n"},
      {"/sys/fs/cgroup/system.slice/memory.max", "max\n"}},
     std::nullopt},
    // A limit on the slice holds every unit in it.
    {"Version2LimitAbove",
     {{"/proc/self/cgroup", "0::/system.slice/dvr.service\n"},
      {"/proc/self/mountinfo", kV2Mount},
      {kService + "memory.max", "max\n"},
      {"/sys/fs/cgroup/system.slice/memory.max", "536870912\n"}},
     512 * kMiB},
    {"Version2LowerOfTwo",
     {{"/proc/self/cgroup", "0::/system.slice/dvr.service\n"},
      {"/proc/self/mountinfo", kV2Mount},
      {kService + "memory.max", "268435456\n"},
      {"/sys/fs/cgroup/system.slice/memory.max", "536870912\n"}},
     256 * kMiB},
    // A container with a group namespace sees its own group as the root.
    {"Version2ContainerNamespace",
     {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/memory.max", "2147483648\n"}},
     2048 * kMiB},
    // Without a namespace, the container's group is mounted as the root.
    {"Version1ContainerGroupMountedAsRoot",
     {{"/proc/self/cgroup", "9:memory:/docker/abc\n0::/\n"},
      {"/proc/self/mountinfo", "41 40 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
     256 * kMiB},
    {"Version1Hierarchy",
     {{"/proc/self/cgroup", kV1Cgroups},
      {"/proc/self/mountinfo", kV1Mounts},
      {"/sys/fs/cgroup/memory/process_api/box/memory.limit_in_bytes", "9223372036854771712\n"},
      {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "805306368\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     768 * kMiB},
    // Both hierarchies mounted; memory is in version 1.
    {"HybridWithMemoryInVersion1",
     {{"/proc/self/cgroup", kV1Cgroups},
      {"/proc/self/mountinfo", kV1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
      {"/sys/fs/cgroup/memory/process_api/box/memory.limit_in_bytes", "134217728\n"}},
     128 * kMiB},
    {"MountPointWithASpace",
     {{"/proc/self/cgroup", "0::/box\n"},
      {"/proc/self/mountinfo", "30 23 0:26 / /sys/fs/c\\040group rw - cgroup2 cgroup2 rw\n"},
      {"/sys/fs/c group/box/memory.max", "67108864\n"}},
     64 * kMiB},
    {"NotANumber",
     {{"/proc/self/cgroup", "0::/box\n"},
      {"/proc/self/mountinfo", kV2Mount},
      {"/sys/fs/cgroup/box/memory.max", "lots\n"}},
     std::nullopt},
    {"NoGroupHierarchyMounted", {{"/proc/self/cgroup", "0::/box\n"}, {"/proc/self/mountinfo", ""}}, std::nullopt},
    {"NoProc", {}, std::nullopt},
};

class ControlGroupTest : public ::testing::TestWithParam<GroupCase> {
protected:
    // Each % becomes a random hex digit. The directory is only created when a case writes a file,
    // so in NoProc it never exists.
    void SetUp() override { root = fs::temp_directory_path() / fs::unique_path("dvr-cgroup-%%%%-%%%%"); }
    void TearDown() override
    {
        // The error_code overload keeps TearDown from throwing when root was never created or was
        // already removed.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
};

}  // namespace

TEST_P(ControlGroupTest, LowestLimitOnTheWayUp)
{
    for (const auto& file : GetParam().files) {
        const fs::path path = root / file.first;
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so every file
        // is complete before the reader runs.
        fs::ofstream(path) << file.second;
    }
    uint64_t bytes = 0;
    // In Version1Hierarchy the reader walks from box up to the mount root and keeps the smallest
    // value, 805306368 = 768 * kMiB, taken from process_api.
    const bool found = zq::core::ReadControlGroupMemoryLimit(root.string(), bytes);
    // Comparing optionals checks the return flag and the value together. When found is false,
    // bytes is ignored.
    EXPECT_EQ(GetParam().limit, found ? std::optional<uint64_t>(bytes) : std::nullopt);
}

// Each case's name becomes the test suffix, so names must be valid identifiers and unique.
INSTANTIATE_TEST_SUITE_P(Systems, ControlGroupTest, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase>& param) { return param.param.name; });
