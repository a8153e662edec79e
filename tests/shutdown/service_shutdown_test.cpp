// Stopping the real service with real plugin libraries: what was accepted
// before the stop is delivered, and plugins not yet closed still answer the
// read requests raised while others close.
#include "staged_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

class ServiceShutdownTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stage.Ready()); }

    void AddPlugins(std::initializer_list<const char*> libraries)
    {
        fs::create_directories(stage.Bin() / "plugins");
        for (const char* library : libraries)
            fs::copy_file(library, stage.Bin() / "plugins" / fs::path(library).filename());
    }

    // Starts the service in the foreground with its input at an end, so that
    // it stops as soon as it has started.
    void RunOnce()
    {
        auto service = stage.Run({"-d"});
        ASSERT_EQ(0, service->Wait()) << service->Err();
    }

    StagedService stage;
};

// A burst raised while the service starts, every event accepted, and a
// subscriber that takes each one slowly: the stop comes long before it is
// through, and still every accepted event reaches it before its Close.
TEST_F(ServiceShutdownTest, EveryEventAcceptedBeforeTheStopIsDelivered)
{
    AddPlugins({BURST_SOURCE_LIBRARY, SLOW_SINK_LIBRARY});
    RunOnce();
    EXPECT_EQ("200\n", ReadFile(stage.Bin() / "burst.txt"));
    EXPECT_EQ("200\n", ReadFile(stage.Bin() / "sink.txt"));
}

TEST_F(ServiceShutdownTest, ReadRequestFromAClosingPluginReachesAPluginNotYetClosed)
{
    AddPlugins({CLOSING_REQUESTER_LIBRARY, LATE_READER_LIBRARY});
    RunOnce();
    EXPECT_EQ("result 0 answered 1\n", ReadFile(stage.Bin() / "requester.txt"));
    EXPECT_EQ("flush", ReadFile(stage.Bin() / "answered.txt"));
}

}  // namespace
