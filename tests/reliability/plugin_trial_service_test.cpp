// The real service with plugin files that would crash or stall the system
// loader: each is listed as not loaded, the good plugin beside it runs, and
// a second start with nothing changed tries nothing in a child process.
// The witness plugins note every process that loads them in "trials.log".
#include "damaged_library.h"
#include "staged_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

class PluginTrialServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stage.Ready());
        fs::create_directories(Plugins());
    }

    fs::path Plugins() const { return stage.Bin() / "plugins"; }

    void Place(const char* library, const std::string& name)
    {
        fs::copy_file(library, Plugins() / name, fs::copy_options::overwrite_existing);
    }

    // Starts the service in the foreground with its input at an end, so that
    // it stops as soon as it has started; its process number.
    pid_t RunOnce()
    {
        auto service = stage.Run({"-d"});
        const pid_t pid = service->Pid();
        EXPECT_EQ(0, service->Wait()) << service->Err();
        return pid;
    }

    // For each witness line of this start: the file name, and whether the
    // loader was the service's own ("service") or another process ("trial").
    std::vector<std::string> Loads(pid_t service)
    {
        std::istringstream lines(ReadFile(stage.Bin() / "trials.log").substr(m_seen));
        m_seen += lines.str().size();
        std::vector<std::string> loads;
        std::string name;
        for (pid_t pid = 0; lines >> name >> pid;)
            loads.push_back(name + (pid == service ? " service" : " trial"));
        return loads;
    }

    bool Loaded(const std::string& name) const
    {
        return ReadFile(stage.Bin() / "plugins.xml").find("Filename=\"" + name + "\" Opened=\"1\" OpenCode=\"0\"") !=
               std::string::npos;
    }

    bool NotLoaded(const std::string& name) const
    {
        return ReadFile(stage.Bin() / "plugins.xml").find("Name=\"" + name + "\" Version=\"not loaded\"") !=
               std::string::npos;
    }

    StagedService stage;

private:
    size_t m_seen = 0;
};

TEST_F(PluginTrialServiceTest, PartlyWrittenAndCrashingLibrariesAreListedAndTheOthersRun)
{
    Place(TRIAL_WITNESS_LIBRARY, "good.so");
    Place(TRIAL_CRASH_LIBRARY, "crash.so");
    ASSERT_TRUE(WriteDamagedCopy(TRIAL_WITNESS_LIBRARY, Plugins() / "zeroed.so", Damage::Zeroed));
    ASSERT_TRUE(WriteDamagedCopy(TRIAL_WITNESS_LIBRARY, Plugins() / "garbage.so", Damage::Garbage));

    pid_t service = RunOnce();
    EXPECT_EQ((std::vector<std::string>{"crash.so trial", "good.so trial", "good.so service"}), Loads(service));
    EXPECT_TRUE(Loaded("good.so"));
    for (const char* bad : {"crash.so", "garbage.so", "zeroed.so"})
        EXPECT_TRUE(NotLoaded(bad)) << bad;

    // Nothing changed: the verdicts are taken from the cache, which stays.
    const fs::path cache = stage.Bin() / "plugins.cache";
    struct stat before {};
    ASSERT_EQ(0, stat(cache.c_str(), &before));
    service = RunOnce();
    EXPECT_EQ((std::vector<std::string>{"good.so service"}), Loads(service));
    EXPECT_TRUE(Loaded("good.so"));
    EXPECT_TRUE(NotLoaded("crash.so"));
    struct stat after {};
    ASSERT_EQ(0, stat(cache.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The crashing file replaced by a good one is tried again, and runs.
    fs::remove(Plugins() / "crash.so");
    Place(TRIAL_WITNESS_LIBRARY, "crash.so");
    service = RunOnce();
    EXPECT_EQ((std::vector<std::string>{"crash.so trial", "crash.so service", "good.so service"}), Loads(service));
    EXPECT_TRUE(Loaded("crash.so"));
    EXPECT_TRUE(NotLoaded("zeroed.so"));
}

// Costs the service's own time limit once: the stalled library is the first
// its child loads, so it is blamed at once.
TEST_F(PluginTrialServiceTest, LibraryThatHangsWhileLoadingIsListedAndTheOthersRun)
{
    Place(TRIAL_HANG_LIBRARY, "hang.so");
    Place(TRIAL_WITNESS_LIBRARY, "witness.so");
    const pid_t service = RunOnce();
    EXPECT_EQ((std::vector<std::string>{"hang.so trial", "witness.so trial", "witness.so service"}), Loads(service));
    EXPECT_TRUE(Loaded("witness.so"));
    EXPECT_TRUE(NotLoaded("hang.so"));
}

}  // namespace
