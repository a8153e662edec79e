// The real service binary in the foreground, with a plain-C plugin that logs
// what it receives: the status report, the configuration and the first
// memory alarm reach it in that order, and core.xml beside the binary is
// rewritten in the core's own form.
#include "staged_service.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Index of the first line at or after `from` that starts with `prefix` and
// holds every one of `parts`; npos when none.
size_t FindLine(const std::vector<std::string>& lines, size_t from, const std::string& prefix,
                const std::vector<std::string>& parts)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) != 0)
            continue;
        bool all = true;
        for (const auto& part : parts)
            all = all && lines[i].find(part) != std::string::npos;
        if (all)
            return i;
    }
    return std::string::npos;
}

// The three deliveries, in order: status report, configuration, first alarm.
bool StartUpSeen(const std::vector<std::string>& lines)
{
    const size_t report = FindLine(lines, 0, "ioctl 2 ", {"<Modules>"});
    if (report == std::string::npos)
        return false;
    const size_t config = FindLine(lines, report + 1, "ioctl 2 ", {"<Memory ", "Throttling="});
    if (config == std::string::npos)
        return false;
    return FindLine(lines, config + 1, "write 4 ", {"<Memory ", "Time="}) != std::string::npos;
}

TEST(ServiceRunTest, ForegroundRunDeliversStartUpDocumentsAndRewritesCoreXml)
{
    StagedService stage;
    ASSERT_TRUE(stage.Ready());
    fs::create_directory(stage.Bin() / "plugins");
    fs::copy_file(C_EVENT_LOG_LIBRARY, stage.Bin() / "plugins" / "event-log.so");
    std::ofstream(stage.Bin() / "core.xml") << "<?xml version=\"1.0\"?>\n<Kelm Delta=\"4\" Owner=\"ops\">\n"
                                               "  <Memory ID=\"1\" Throttling=\"1\" Spare=\"x\" />\n"
                                               "  <Network Port=\"8000\" />\n</Kelm>\n";
    const fs::path eventLog = stage.Root() / "events.log";
    auto service = stage.Run({"-d"}, {}, {"EVENT_LOG_FILE=" + eventLog.string()});
    ASSERT_TRUE(service->Started());

    EXPECT_TRUE(Eventually([&] { return StartUpSeen(SplitLines(ReadWhole(eventLog))); }, std::chrono::seconds(60)))
        << "event log:\n" << ReadWhole(eventLog);
    // End of input stops the service.
    EXPECT_EQ(0, service->Wait()) << service->Err();

    const std::vector<std::string> lines = SplitLines(ReadWhole(eventLog));
    const size_t config = FindLine(lines, 0, "ioctl 2 ", {"<Memory "});
    ASSERT_NE(std::string::npos, config);
    EXPECT_EQ("ioctl 2 <?xml ?><Kelm Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Kelm>",
              lines[config]);
    EXPECT_EQ("<?xml ?>\n<Kelm Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Kelm>\n",
              ReadWhole(stage.Bin() / "core.xml"));
}

}  // namespace
