// The heap limit worked out from the host's memory, its machine name and the
// memory limit of the process's control group.
#include "fake_system.h"
#include "scheduler/memory_limit.h"

#include <gtest/gtest.h>

namespace {

const uint64_t kGiB = 1ULL << 30;

struct LimitCase {
    const char* name;
    unsigned long totalram;
    unsigned int memUnit;
    bool sysinfoOk;
    const char* machine;
    bool unameOk;
    uint64_t limit;
    std::optional<uint64_t> groupLimit = std::nullopt;
};

const LimitCase kLimitCases[] = {
    {"FourGiBOnX86_64", 4 * kGiB, 1, true, "x86_64", true, 3 * kGiB},
    {"FourGiBOnAarch64", 4 * kGiB, 1, true, "aarch64", true, 2 * kGiB},
    // Only the exact name counts.
    {"FourGiBOnI686", 4 * kGiB, 1, true, "i686", true, 2 * kGiB},
    {"FourGiBOnX86_64Prefix", 4 * kGiB, 1, true, "x86_64_v2", true, 2 * kGiB},
    {"ThreeGiBAndOneByte", 3 * kGiB + 1, 1, true, "x86_64", true, 3 * kGiB},
    {"ExactlyThreeGiB", 3 * kGiB, 1, true, "x86_64", true, 2 * kGiB},
    {"TwoAndAHalfGiB", 5 * kGiB / 2, 1, true, "x86_64", true, 2 * kGiB},
    {"TwoAndAHalfGiBOnAarch64", 5 * kGiB / 2, 1, true, "aarch64", true, 2 * kGiB},
    {"ExactlyTwoGiB", 2 * kGiB, 1, true, "x86_64", true, 2 * kGiB},
    {"OneGiB", 1 * kGiB, 1, true, "x86_64", true, 1 * kGiB},
    {"OddSmallHost", 123456789, 1, true, "armv7l", true, 123456789},
    // totalram counts units of mem_unit bytes.
    {"OneGiBInPages", (1 * kGiB) / 4096, 4096, true, "x86_64", true, 1 * kGiB},
    {"SixteenGiBInPages", (16 * kGiB) / 4096, 4096, true, "x86_64", true, 3 * kGiB},
    {"SixteenGiBInPagesOnAarch64", (16 * kGiB) / 4096, 4096, true, "aarch64", true, 2 * kGiB},
    {"SysinfoFailsOnSmallHost", 1 * kGiB, 1, false, "x86_64", true, 2 * kGiB},
    {"SysinfoFailsOnBigHost", 8 * kGiB, 1, false, "x86_64", true, 2 * kGiB},
    {"UnameFailsOnSmallHost", 1 * kGiB, 1, true, "x86_64", false, 2 * kGiB},
    {"UnameFailsOnBigHost", 8 * kGiB, 1, true, "x86_64", false, 2 * kGiB},
    // The group's limit counts as the host's memory where it is smaller.
    {"GroupOfFourGiBOnABigHost", 16 * kGiB, 1, true, "x86_64", true, 3 * kGiB, 4 * kGiB},
    {"GroupOfTwoAndAHalfGiBOnABigHost", 16 * kGiB, 1, true, "x86_64", true, 2 * kGiB, 5 * kGiB / 2},
    {"GroupOfOneGiBOnABigHost", 16 * kGiB, 1, true, "x86_64", true, 1 * kGiB, 1 * kGiB},
    {"GroupLargerThanTheHost", 1 * kGiB, 1, true, "x86_64", true, 1 * kGiB, 4 * kGiB},
    {"SmallGroupOnAHostCountedInPages", (16 * kGiB) / 4096, 4096, true, "x86_64", true, 123456789, 123456789},
    // A version 1 group without a limit reports nearly 2^63 bytes.
    {"GroupWithoutLimitInVersion1", 16 * kGiB, 1, true, "x86_64", true, 3 * kGiB, 9223372036854771712ULL},
    {"GroupOfOneGiBWhereSysinfoFails", 8 * kGiB, 1, false, "x86_64", true, 1 * kGiB, 1 * kGiB},
    {"GroupOfFourGiBWhereUnameFails", 8 * kGiB, 1, true, "x86_64", false, 2 * kGiB, 4 * kGiB},
};

class MemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

}  // namespace

TEST_P(MemoryLimitTest, LimitFollowsTheHost)
{
    const LimitCase& c = GetParam();
    FakeSystem host;
    host.SetMemory(c.totalram, c.memUnit, c.sysinfoOk);
    host.SetMachine(c.machine, c.unameOk);
    host.SetGroupLimit(c.groupLimit);
    EXPECT_EQ(c.limit, zq::core::MemoryLimit(host));
}

INSTANTIATE_TEST_SUITE_P(Hosts, MemoryLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) { return param.param.name; });
