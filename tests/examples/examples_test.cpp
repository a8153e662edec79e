// The example plugins in a private copy of the real service, run in the
// foreground for a few seconds: the camera's frames reach the recorder's
// ring, the player gets the recording back and cancels it, and everything
// stops cleanly; with the recorder as shipped, and with one whose ring is
// short enough to wrap meanwhile.
#include "staged_service.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The recording's layout: slots of a header (the frame's sequence number,
// counting from 1 with 0 for a slot never written, and its length) and the
// frame, which starts with its number.
const size_t kSlotHeaderBytes = 16;
const size_t kSlotBytes = kSlotHeaderBytes + 16 * 1024;

struct Recorded {
    uint64_t sequence;
    uint64_t frame;
};

// What the ring holds, oldest first.
std::vector<Recorded> RecordedFrames(const std::string& recording)
{
    std::vector<Recorded> frames;
    for (size_t at = 0; at + kSlotHeaderBytes <= recording.size(); at += kSlotBytes) {
        uint64_t sequence = 0;
        uint32_t length = 0;
        memcpy(&sequence, recording.data() + at, sizeof sequence);
        memcpy(&length, recording.data() + at + sizeof sequence, sizeof length);
        if (sequence == 0)
            continue;
        if (length != kFrameBytes || at + kSlotHeaderBytes + length > recording.size()) {
            ADD_FAILURE() << "bad slot at byte " << at << ", length " << length;
            break;
        }
        uint64_t number = 0;
        memcpy(&number, recording.data() + at + kSlotHeaderBytes, sizeof number);
        frames.push_back({sequence, number});
    }
    std::sort(frames.begin(), frames.end(),
              [](const Recorded& a, const Recorded& b) { return a.sequence < b.sequence; });
    return frames;
}

struct Recorder {
    const char* name;
    const char* library;
    size_t ringFrames;
    bool wraps;  // within the run: playback must follow the ring round
};

const Recorder kRecorders[] = {
    {"AsShipped", EXAMPLES_DIR "/recorder.so", 1500, false},
    {"ShortRing", SHORT_RING_RECORDER, SHORT_RING_FRAMES, true},
};

class ExamplesTest : public testing::TestWithParam<Recorder> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stage.Ready());
        const fs::path plugins = stage.Bin() / "plugins";
        fs::create_directory(plugins);
        for (const char* name : kExamples) {
            const fs::path library = std::string(name) == "recorder.so" ? GetParam().library
                                                                       : fs::path(EXAMPLES_DIR) / name;
            ASSERT_TRUE(fs::copy_file(library, plugins / name)) << name;
        }
    }

    StagedService stage;
};

TEST_P(ExamplesTest, RecordPlayBackAndStop)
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
    // them, saw the same number. The ring holds the latest of them.
    const long closedWith = NumberAfter(out, "recorder: closed with ");
    EXPECT_EQ(NumberAfter(out, "frame counter: "), closedWith) << out;
    EXPECT_GT(NumberAfter(out, "camera: stopped after "), 0) << out;
    const std::string recording = ReadFile(stage.Bin() / "recording.bin");
    EXPECT_LE(recording.size(), GetParam().ringFrames * kSlotBytes);
    const std::vector<Recorded> recorded = RecordedFrames(recording);
    ASSERT_GT(recorded.size(), 0u);
    EXPECT_EQ(recorded.size(), std::min<size_t>(closedWith, GetParam().ringFrames));
    EXPECT_EQ(closedWith > static_cast<long>(GetParam().ringFrames), GetParam().wraps) << closedWith;
    EXPECT_EQ(recorded.back().sequence, static_cast<uint64_t>(closedWith));
    for (size_t k = 1; k < recorded.size(); ++k) {
        ASSERT_EQ(recorded[k - 1].sequence + 1, recorded[k].sequence) << "at slot " << k;
        ASSERT_LT(recorded[k - 1].frame, recorded[k].frame) << "at slot " << k;
    }

    // The player got frames of the recording back before it cancelled.
    EXPECT_GT(NumberAfter(out, "player: cancelled request 1 after "), 0) << out;
    EXPECT_NE(out.find("(refused: cancelled, or the service stops)"), std::string::npos) << out;

    const std::string report = ReadFile(stage.Bin() / "plugins.xml");
    for (const char* name : kExamples)
        EXPECT_NE(report.find("Filename=\"" + std::string(name) + "\" Opened=\"1\" OpenCode=\"0\""), std::string::npos)
            << name << "\n" << report;
    EXPECT_TRUE(fs::exists(stage.Bin() / "core.xml"));
}

INSTANTIATE_TEST_SUITE_P(Recorders, ExamplesTest, testing::ValuesIn(kRecorders),
                         [](const testing::TestParamInfo<Recorder>& param) { return param.param.name; });

// The plugin in the guide is the one that builds and runs here.
TEST(PluginGuideTest, ShowsTheFrameCounterAsBuilt)
{
    const std::string source = ReadFile(FRAME_COUNTER_SOURCE);
    ASSERT_FALSE(source.empty());
    EXPECT_NE(ReadFile(PLUGIN_GUIDE).find("```c\n" + source + "```\n"), std::string::npos);
}

}  // namespace
