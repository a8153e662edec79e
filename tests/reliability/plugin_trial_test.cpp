// Plugin libraries tried in child processes before the core loads them, and
// the cache of what the trials found: a library that crashes or stalls the
// loader is refused without harm to this process, a start where nothing
// changed tries nothing, and a cache in any state never blocks a start.
#include "core/library_trial.h"
#include "core/unsafe_libraries.h"
#include "damaged_library.h"
#include "support/core_fixture.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using zq::core::TrialResult;
using ::testing::ElementsAre;

namespace {

const char* const kCache = "plugins.cache";
// Generous for a library that loads, even in a sanitizer build on a busy
// machine; a stalled one costs it once per trial.
const std::chrono::milliseconds kLimit = std::chrono::seconds(2);

std::string ReadWhole(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class PluginTrialTest : public ::testing::Test {
protected:
    std::string Place(const std::string& library, const std::string& name)
    {
        return staging.AddPlugin("plugins", name, library);
    }

    // The processes whose loader ran the constructor of the witness `name`.
    std::vector<pid_t> LoadersOf(const std::string& name) const
    {
        std::istringstream lines(ReadWhole("trials.log"));
        std::vector<pid_t> loaders;
        std::string file;
        for (pid_t pid = 0; lines >> file >> pid;) {
            if (file == name)
                loaders.push_back(pid);
        }
        return loaders;
    }

    static std::set<std::string> Unsafe(const std::vector<std::string>& paths,
                                        std::chrono::milliseconds limit = kLimit)
    {
        return zq::core::LibrariesUnsafeToLoad(paths, kCache, limit);
    }

    StagingDir staging;
    LogCapture log;
};

TEST_F(PluginTrialTest, EachLibraryHasItsOwnResultAndNoneLoadsInThisProcess)
{
    const std::string probe = PROBE_LIBRARY;
    const std::string zeroed = staging.Path() + "/plugins/zeroed.so";
    const std::string garbage = staging.Path() + "/plugins/garbage.so";
    const std::string cutShort = staging.Path() + "/plugins/cut_short.so";
    ASSERT_TRUE(WriteDamagedCopy(probe, zeroed, Damage::Zeroed));
    ASSERT_TRUE(WriteDamagedCopy(probe, garbage, Damage::Garbage));
    std::ofstream(cutShort, std::ios::binary) << ReadWhole(probe).substr(0, 4096);
    const std::vector<std::string> paths{
        Place(TRIAL_HANG_LIBRARY, "hang.so"),   Place(TRIAL_WITNESS_LIBRARY, "good.so"),
        Place(TRIAL_CRASH_LIBRARY, "crash.so"), zeroed,
        garbage,                                cutShort,
        Place(TRIAL_WITNESS_LIBRARY, "good2.so"), staging.Path() + "/plugins/absent.so",
    };

    EXPECT_THAT(zq::core::TryLibraries(paths, kLimit),
                ElementsAre(TrialResult::TimedOut, TrialResult::Returned, TrialResult::Crashed,
                            TrialResult::Crashed, TrialResult::Crashed, TrialResult::Crashed,
                            TrialResult::Returned, TrialResult::Returned));
    for (const char* name : {"hang.so", "good.so", "crash.so", "good2.so"}) {
        for (pid_t loader : LoadersOf(name))
            EXPECT_NE(getpid(), loader) << name;
    }
    // crash.so ended the child that had loaded good.so before it; it is
    // blamed only once it has ended a fresh child of its own too.
    EXPECT_EQ(2u, LoadersOf("crash.so").size());
    EXPECT_EQ(1u, LoadersOf("good2.so").size());
}

// No child can be started when its command line is over the system's limit
// for one argument (128 KiB): the libraries are left untried, and the core
// loads them as it did before there were trials.
TEST_F(PluginTrialTest, WhereNoChildCanBeStartedNothingIsTried)
{
    const std::string good = Place(TRIAL_WITNESS_LIBRARY, "good.so");
    const std::string overLong(200000, 'x');
    EXPECT_THAT(zq::core::TryLibraries({overLong, good}, kLimit),
                ElementsAre(TrialResult::Untried, TrialResult::Untried));
    EXPECT_TRUE(LoadersOf("good.so").empty());
}

TEST_F(PluginTrialTest, VerdictsAreKeptAndOnlyNewOrChangedLibrariesAreTriedAgain)
{
    const std::string crash = Place(TRIAL_CRASH_LIBRARY, "crash.so");
    const std::string good = Place(TRIAL_WITNESS_LIBRARY, "good.so");
    EXPECT_EQ(std::set<std::string>{crash}, Unsafe({crash, good}));
    EXPECT_EQ(1u, LoadersOf("good.so").size());
    EXPECT_EQ(1u, LoadersOf("crash.so").size());
    struct stat written {};
    ASSERT_EQ(0, stat(kCache, &written));
    const std::string cache = ReadWhole(kCache);

    const std::string crashed =
        "plugin crash.so ended the process that tried to load it; not loaded until the file changes";
    EXPECT_TRUE(log.Contains(wxLOG_Warning, crashed));

    // Nothing changed: no child at all, and the cache is left as it is.
    EXPECT_EQ(std::set<std::string>{crash}, Unsafe({crash, good}));
    EXPECT_EQ(1u, LoadersOf("good.so").size());
    EXPECT_EQ(1u, LoadersOf("crash.so").size());
    struct stat kept {};
    ASSERT_EQ(0, stat(kCache, &kept));
    EXPECT_EQ(written.st_ino, kept.st_ino);
    EXPECT_EQ(cache, ReadWhole(kCache));
    const auto records = log.Records();
    EXPECT_EQ(2, std::count_if(records.begin(), records.end(), [&](const auto& record) {
                  return record.first == wxLOG_Warning && record.second == crashed;
              }));

    // The crashing file written over in place with a good library.
    staging.AddPlugin("plugins", "crash.so", TRIAL_WITNESS_LIBRARY);
    EXPECT_EQ(std::set<std::string>{}, Unsafe({crash, good}));
    EXPECT_EQ(1u, LoadersOf("good.so").size());
    EXPECT_EQ(2u, LoadersOf("crash.so").size());

    // Only libraries of the load list are kept.
    EXPECT_EQ(std::set<std::string>{}, Unsafe({good}));
    EXPECT_EQ(1u, LoadersOf("good.so").size());
    const std::string shorter = ReadWhole(kCache);
    EXPECT_EQ(2, std::count(shorter.begin(), shorter.end(), '\n')) << shorter;
    EXPECT_EQ(0u, shorter.find("varidaroza plugin trials 1\n")) << shorter;
}

// A stall may be a busy machine as well as a bad library: refused for this
// start, tried again at the next.
TEST_F(PluginTrialTest, StalledLibraryIsRefusedAndTriedAgainAtTheNextStart)
{
    const std::string hang = Place(TRIAL_HANG_LIBRARY, "hang.so");
    const auto shortLimit = std::chrono::milliseconds(300);
    EXPECT_EQ(std::set<std::string>{hang}, Unsafe({hang}, shortLimit));
    EXPECT_EQ(std::set<std::string>{hang}, Unsafe({hang}, shortLimit));
    EXPECT_EQ(2u, LoadersOf("hang.so").size());
    EXPECT_FALSE(fs::exists(kCache));
    EXPECT_TRUE(log.Contains(wxLOG_Warning,
                             "plugin hang.so did not finish loading within 300 ms in a trial process; not loaded this time"));
}

struct CacheCase {
    const char* name;
    std::function<void()> make;  // puts something in the cache's place
    bool rebuilt;                // afterwards a cache of the one library tried
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

void WriteCache(const std::string& content) { std::ofstream(kCache, std::ios::binary) << content; }

std::string Garbage(size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

const std::string kHeader = "varidaroza plugin trials 1\n";

const CacheCase kCacheCases[] = {
    {"Garbage", [] { WriteCache(Garbage(4096)); }, true},
    {"AnotherForm", [] { WriteCache("varidaroza plugin trials 2\n"); }, true},
    {"EntryCutShort", [] { WriteCache(kHeader + "2049 1234 5678\n"); }, true},
    {"NumberOutOfRange", [] { WriteCache(kHeader + "99999999999999999999999 1 1 1 1 1 1 safe\n"); }, true},
    {"UnknownVerdict", [] { WriteCache(kHeader + "1 1 1 1 1 1 1 perhaps\n"); }, true},
    {"LargerThanAnyCache", [] { WriteCache(kHeader + std::string(1 << 20, '\n')); }, true},
    // Opening a pipe for reading waits for a writer that never comes.
    {"Fifo", [] { ASSERT_EQ(0, mkfifo(kCache, 0600)); }, true},
    {"LinkToAnEndlessDevice", [] { fs::create_symlink("/dev/zero", kCache); }, true},
    {"Directory", [] { fs::create_directory(kCache); }, false},
    // Written in place, a pipe would wait for a reader.
    {"FifoWhereNoNewFileCanBeMade",
     [] {
         ASSERT_EQ(0, mkfifo(kCache, 0600));
         fs::create_directory(std::string(kCache) + ".tmp." + std::to_string(getpid()));
     },
     false},
};

class TrialCacheStates : public PluginTrialTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(TrialCacheStates, NeverBlockAndAreRebuiltWherePossible)
{
    const std::string good = Place(TRIAL_WITNESS_LIBRARY, "good.so");
    GetParam().make();
    auto vetted = std::async(std::launch::async, [&] { return Unsafe({good}); });
    if (vetted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Blocked at the pipe: whichever end it waits for, let it go on.
        close(open(kCache, O_RDONLY | O_NONBLOCK));
        close(open(kCache, O_WRONLY | O_NONBLOCK));
        FAIL() << "the trials blocked on the cache";
    }
    EXPECT_EQ(std::set<std::string>{}, vetted.get());
    EXPECT_EQ(1u, LoadersOf("good.so").size());
    const std::string cache = fs::is_regular_file(fs::symlink_status(kCache)) ? ReadWhole(kCache) : "";
    EXPECT_EQ(GetParam().rebuilt, cache.find(kHeader) == 0 && cache.find(" safe\n") != std::string::npos &&
                                      std::count(cache.begin(), cache.end(), '\n') == 2)
        << cache;
}

INSTANTIATE_TEST_SUITE_P(Caches, TrialCacheStates, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& param) { return param.param.name; });

}  // namespace
