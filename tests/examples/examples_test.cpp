// The example plugins in a private copy of the real service, run in the
// foreground for a few seconds: the camera's frames reach the recorder's
// file, the player gets the recording back and cancels it, and everything
// stops cleanly.
#include "staged_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kExamples[] = {"console_log.so", "synthetic_camera.so", "recorder.so", "player.so",
                                 "frame_counter.so"};
const size_t kFrameBytes = 4096;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The number printed right after `prefix`, or -1 when the text has none.
long NumberAfter(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

// The frame numbers of a recording: records of a uint32_t length and the
// frame, which starts with its number.
std::vector<uint64_t> RecordedFrames(const std::string& recording)
{
    std::vector<uint64_t> numbers;
    for (size_t at = 0; at + sizeof(uint32_t) <= recording.size();) {
        uint32_t length = 0;
        memcpy(&length, recording.data() + at, sizeof length);
        at += sizeof length;
        if (length != kFrameBytes || at + length > recording.size()) {
            ADD_FAILURE() << "bad record at byte " << at - sizeof length << ", length " << length;
            break;
        }
        uint64_t number = 0;
        memcpy(&number, recording.data() + at, sizeof number);
        numbers.push_back(number);
        at += length;
    }
    return numbers;
}

class ExamplesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stage.Ready());
        const fs::path plugins = stage.Bin() / "plugins";
        fs::create_directory(plugins);
        for (const char* name : kExamples)
            ASSERT_TRUE(fs::copy_file(fs::path(EXAMPLES_DIR) / name, plugins / name)) << name;
    }

    StagedService stage;
};

TEST_F(ExamplesTest, RecordPlayBackAndStop)
{
    auto service = stage.Run({"-d"});
    ASSERT_TRUE(service->Started());
    // The player cancels a few seconds in; the recorder hears of it through
    // the refusal of its next frame.
    EXPECT_TRUE(service->WaitForOutput("recorder: request 1 ended after")) << service->Out() << service->Err();
    EXPECT_EQ(service->Wait(), 0) << service->Err();
    const std::string& out = service->Out();
    // No warning either, such as one about plugin calls outliving Unload.
    EXPECT_EQ(service->Err(), "");

    // The console log summarised the core's documents.
    EXPECT_NE(out.find("[core] status report: 5 plugins, 0 not loaded\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[core] config: throttling on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[core] memory alarm: throttling 0 at "), std::string::npos) << out;

    // Every frame delivered was written, in order: the recorder, which keeps
    // frames and writes them later, and the frame counter, which only counts
    // them, saw the same number.
    const std::vector<uint64_t> recorded = RecordedFrames(ReadFile(stage.Bin() / "recording.bin"));
    EXPECT_GT(recorded.size(), 0u);
    for (size_t k = 1; k < recorded.size(); ++k)
        ASSERT_LT(recorded[k - 1], recorded[k]) << "at record " << k;
    EXPECT_EQ(NumberAfter(out, "recorder: closed with "), static_cast<long>(recorded.size())) << out;
    EXPECT_EQ(NumberAfter(out, "frame counter: "), static_cast<long>(recorded.size())) << out;
    EXPECT_GT(NumberAfter(out, "camera: stopped after "), 0) << out;

    // The player got frames of the recording back before it cancelled.
    EXPECT_GT(NumberAfter(out, "player: cancelled request 1 after "), 0) << out;
    EXPECT_NE(out.find("(refused: cancelled, or the service stops)"), std::string::npos) << out;

    const std::string report = ReadFile(stage.Bin() / "plugins.xml");
    for (const char* name : kExamples)
        EXPECT_NE(report.find("Filename=\"" + std::string(name) + "\" Opened=\"1\" OpenCode=\"0\""), std::string::npos)
            << name << "\n" << report;
    EXPECT_TRUE(fs::exists(stage.Bin() / "core.xml"));
}

// The plugin in the guide is the one that builds and runs here.
TEST(PluginGuideTest, ShowsTheFrameCounterAsBuilt)
{
    const std::string source = ReadFile(FRAME_COUNTER_SOURCE);
    ASSERT_FALSE(source.empty());
    EXPECT_NE(ReadFile(PLUGIN_GUIDE).find("```c\n" + source + "```\n"), std::string::npos);
}

}  // namespace
