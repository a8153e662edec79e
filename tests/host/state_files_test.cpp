// The files the service keeps beside itself, "plugins.xml" and "core.xml",
// as an administrator may arrange them: links into a directory of their
// own, and a directory the service may not add to.
#include "staged_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kStateFiles[] = {"plugins.xml", "core.xml"};
const char* const kDocumentStart = "<?xml ?>\n<Kelm";

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

// Names in `dir` that look like a temporary file of the service.
std::vector<std::string> Temporaries(const fs::path& dir)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            left.push_back(entry.path().filename().string());
    }
    return left;
}

class StateFilesTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stage.Ready()); }

    // Starts the service in the foreground with its input at an end, so that
    // it stops as soon as it has started.
    void RunOnce(const std::vector<std::string>& wrapper = {})
    {
        auto service = stage.Run({"-d"}, wrapper);
        ASSERT_EQ(0, service->Wait()) << service->Err();
    }

    StagedService stage;
};

// The links stay links; the files they lead to are replaced with their mode
// and owner, and nothing temporary is left on either side.
TEST_F(StateFilesTest, LinksIntoAnotherDirectoryAreFollowedAndKept)
{
    const fs::path state = stage.Root() / "state";
    fs::create_directory(state);
    const bool root = geteuid() == 0;
    for (const char* name : kStateFiles) {
        WriteFile(state / name, "<Old />\n");
        ASSERT_EQ(0, chmod((state / name).c_str(), 0640));
        if (root) {
            ASSERT_EQ(0, chown((state / name).c_str(), 65534, 65534));
        }
        fs::create_symlink(fs::path("..") / "state" / name, stage.Bin() / name);
    }
    RunOnce();

    for (const char* name : kStateFiles) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_symlink(stage.Bin() / name));
        EXPECT_EQ(0u, ReadFile(state / name).find(kDocumentStart)) << ReadFile(state / name);
        struct stat status {};
        ASSERT_EQ(0, stat((state / name).c_str(), &status));
        EXPECT_EQ(0640u, status.st_mode & 07777);
        if (root) {
            EXPECT_EQ(65534u, status.st_uid);
        }
    }
    EXPECT_TRUE(Temporaries(state).empty());
    EXPECT_TRUE(Temporaries(stage.Bin()).empty());
}

// The service may write its files but not add any beside them: they are
// written in place. As root the service runs as "nobody" to meet the
// directory's permissions, which root would pass.
TEST_F(StateFilesTest, FilesAreWrittenInPlaceWhereTheDirectoryTakesNoNewFile)
{
    std::vector<std::string> asNobody;
    if (geteuid() == 0) {
        ASSERT_NE(nullptr, getpwnam("nobody"));
        asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        fs::permissions(stage.Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(0, chown(stage.Home().c_str(), 65534, 65534));
    }
    for (const char* name : kStateFiles) {
        WriteFile(stage.Bin() / name, "<Old />\n");
        ASSERT_EQ(0, chmod((stage.Bin() / name).c_str(), 0666));
    }
    ASSERT_EQ(0, chmod(stage.Bin().c_str(), 0555));
    RunOnce(asNobody);
    chmod(stage.Bin().c_str(), 0755);

    for (const char* name : kStateFiles)
        EXPECT_EQ(0u, ReadFile(stage.Bin() / name).find(kDocumentStart)) << name << ": " << ReadFile(stage.Bin() / name);
    EXPECT_TRUE(Temporaries(stage.Bin()).empty());
}

}  // namespace
