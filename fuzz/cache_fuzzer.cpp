// Fuzzes the reading of the trial cache, "plugins.cache": whatever bytes the
// file holds, reading it must end, and the verdicts read, written back,
// must read back the same.
#include "core/trial_cache.h"
#include "working_directory.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

const char* const kCache = "plugins.cache";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    EnterScratchDirectory(argc, argv, "dvr-cache-fuzz", kCache);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(kCache, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const zq::core::TrialVerdicts verdicts = zq::core::ReadTrialCache(kCache);
    if (verdicts.empty())
        return 0;
    if (!zq::core::WriteTrialCache(kCache, verdicts) || zq::core::ReadTrialCache(kCache) != verdicts) {
        std::fprintf(stderr, "the verdicts read did not survive being written back\n");
        std::abort();
    }
    return 0;
}
