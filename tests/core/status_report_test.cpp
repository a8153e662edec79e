// The status report "plugins.xml": its whole text, its rewrite at every
// start and its broadcast to the plugins.
#include "support/core_test_helpers.h"
#include "core/version.h"
#include "support/core_fixture.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <tinyxml.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace fs = boost::filesystem;
using ::testing::ElementsAre;

namespace {

// Load and open durations are measured, so their values are masked; a
// negative or missing value still fails the comparison.
std::string MaskDurations(const std::string& text)
{
    // The pattern is compiled once; "$1" keeps the attribute name while the digits become "*".
    static const std::regex duration("(LoadTime|OpenTime)=\"[0-9]+\"");
    return std::regex_replace(text, duration, "$1=\"*\"");
}

std::string CoreModuleOpening()
{
    // The core is listed under its own module as a plugin with fixed values and no times; only the
    // version comes from zq::GetVersion.
    return std::string("        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"") + zq::GetVersion() + "\">\n" +
           "            <Plugin ID=\"-2147483648\" Filename=\"varidaroza\" Opened=\"1\" OpenCode=\"0\" />\n";
}

bool WaitForReportBroadcast(const std::string& plugin)
{
    return coretest::WaitForCall([&](const ProbeCall& call) {
        return call.plugin == plugin && call.entry == kIoctl && call.code == IOCTL_BROADCAST &&
               call.payload.find("<Modules>") != std::string::npos;
    });
}

// A missing or non-integer attribute fails the expectation but lets the test go on, returning -1.
int IntAttribute(const TiXmlElement& element, const char* name)
{
    int value = -1;
    EXPECT_EQ(TIXML_SUCCESS, element.QueryIntAttribute(name, &value)) << name;
    return value;
}

// The loaded plugin's element of a parsed report.
const TiXmlElement* PluginElement(const TiXmlDocument& report, const std::string& fileName)
{
    // Each handle step yields null if its element is absent, so a malformed report gives nullptr
    // instead of a crash. Only the first Module, where loaded plugins stand, is searched.
    const TiXmlElement* module =
        TiXmlHandle(const_cast<TiXmlDocument*>(&report)).FirstChildElement("Kelm").FirstChildElement("Modules")
            .FirstChildElement("Module").ToElement();
    for (const TiXmlElement* plugin = module ? module->FirstChildElement("Plugin") : nullptr; plugin;
         plugin = plugin->NextSiblingElement("Plugin")) {
        // The null check keeps the comparison from reading a missing Filename attribute.
        if (plugin->Attribute("Filename") && fileName == plugin->Attribute("Filename"))
            return plugin;
    }
    return nullptr;
}

}  // namespace

TEST_F(CoreTest, ReportWithoutPluginsListsOnlyTheCore)
{
    Start();
    EXPECT_EQ(std::string("<?xml ?>\n"
                          "<Kelm Delta=\"0\">\n"
                          "    <Modules>\n") +
                  CoreModuleOpening() +
                  "        </Module>\n"
                  "    </Modules>\n"
                  "</Kelm>\n",
              staging.ReadFile("plugins.xml"));
}

// Loaded plugins in table order, then the libraries that failed to load;
// plugins refused for other reasons leave no trace.
TEST_F(CoreTest, ReportListsLoadedPluginsThenLibrariesThatFailedToLoad)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    staging.AddPlugin("plugins", "m.so");
    staging.WriteFile("plugins/bad1.so", "not a library");
    staging.WriteFile("plugins/bad2.so", "");
    staging.AddPlugin("plugins", "err.so");
    staging.AddPlugin("plugins", "noload.so", PROBE_WITHOUT_LOAD_LIBRARY);
    staging.AddPlugin("protected-plugins", "dup.so");
    ProbeBehaviour a = Probe(0x10);
    a.openResult = 5;
    ProbeBehaviour err = Probe(0x30);
    err.loadResult = 1;
    Probes().Set("a.so", a);
    Probes().Set("b.so", Probe(0x60000));
    // 0x100000007 keeps only its low half, 7; b.so's 0x60000 shows as 393216 and moves it first.
    Probes().Set("m.so", Probe(0x100000007));  // only the low half is reported
    Probes().Set("err.so", err);
    Probes().Set("dup.so", Probe(0x10));
    // err.so (Load returned 1), noload.so (no Load) and dup.so (a.so's identifier) are refused.
    // None of them may appear below; a.so's Open result of 5 shows as OpenCode="5" with
    // Opened="1".
    Start();

    EXPECT_EQ(std::string("<?xml ?>\n"
                          "<Kelm Delta=\"0\">\n"
                          "    <Modules>\n") +
                  CoreModuleOpening() +
                  "            <Plugin ID=\"393216\" Filename=\"b.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"*\" "
                  "OpenTime=\"*\" />\n"
                  "            <Plugin ID=\"16\" Filename=\"a.so\" Opened=\"1\" OpenCode=\"5\" LoadTime=\"*\" "
                  "OpenTime=\"*\" />\n"
                  "            <Plugin ID=\"7\" Filename=\"m.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"*\" "
                  "OpenTime=\"*\" />\n"
                  "            <Plugin ID=\"1\" Filename=\"bad1.so\" Opened=\"1\" OpenCode=\"79\" />\n"
                  "            <Plugin ID=\"2\" Filename=\"bad2.so\" Opened=\"1\" OpenCode=\"79\" />\n"
                  "        </Module>\n"
                  "        <Module ID=\"1\" Name=\"bad1.so\" Version=\"not loaded\" />\n"
                  "        <Module ID=\"2\" Name=\"bad2.so\" Version=\"not loaded\" />\n"
                  "    </Modules>\n"
                  "</Kelm>\n",
              MaskDurations(staging.ReadFile("plugins.xml")));

    // A plugin whose Open failed is still closed and unloaded.
    Stop();
    EXPECT_THAT(coretest::Lifecycle("a.so"), ElementsAre(kLoad, kOpen, kClose, kUnload));
}

// Takes the low 32 bits as int32: 0xFFFFFFFF gives -1, and 0x7FFFFFFF80000001 gives 0x80000001,
// which is -2147483647.
TEST_F(CoreTest, ReportIdentifierIsTheLowHalfAsSignedNumber)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    Probes().Set("a.so", Probe(0xFFFFFFFF));
    Probes().Set("b.so", Probe(0x7FFFFFFF80000001));
    Start();
    TiXmlDocument report;
    ASSERT_TRUE(report.LoadFile("plugins.xml"));
    ASSERT_NE(nullptr, PluginElement(report, "a.so"));
    ASSERT_NE(nullptr, PluginElement(report, "b.so"));
    EXPECT_EQ(-1, IntAttribute(*PluginElement(report, "a.so"), "ID"));
    EXPECT_EQ(-2147483647, IntAttribute(*PluginElement(report, "b.so"), "ID"));
}

// A lower bound only: the hooks sleep, and each duration must cover the
// call it belongs to.
TEST_F(CoreTest, ReportTimesCoverTheLoadAndOpenCalls)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    ProbeBehaviour a = Probe(0x10);
    // a.so sleeps 60 ms inside Load and b.so inside Open, so each plugin's matching duration must
    // be at least 60.
    a.hook = [](const ProbeCall& call, void*, void*) {
        if (call.entry == kLoad)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    ProbeBehaviour b = Probe(0x20);
    b.hook = [](const ProbeCall& call, void*, void*) {
        if (call.entry == kOpen)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    Probes().Set("a.so", a);
    Probes().Set("b.so", b);
    Start();
    TiXmlDocument report;
    ASSERT_TRUE(report.LoadFile("plugins.xml"));
    ASSERT_NE(nullptr, PluginElement(report, "a.so"));
    ASSERT_NE(nullptr, PluginElement(report, "b.so"));
    EXPECT_GE(IntAttribute(*PluginElement(report, "a.so"), "LoadTime"), 60);
    EXPECT_GE(IntAttribute(*PluginElement(report, "b.so"), "OpenTime"), 60);
}

TEST_F(CoreTest, StaleReportIsReplacedAtStart)
{
    staging.WriteFile("plugins.xml", "<Stale />\n");
    staging.AddPlugin("plugins", "a.so");
    Probes().Set("a.so", Probe(0x10));
    Start();
    const std::string report = staging.ReadFile("plugins.xml");
    EXPECT_EQ(std::string::npos, report.find("Stale"));
    EXPECT_NE(std::string::npos, report.find("Filename=\"a.so\""));
    // rfind at position 0 returns 0 only for names starting with "plugins.xml.", so no such
    // temporary file may remain.
    for (const auto& entry : fs::directory_iterator(staging.Path()))
        EXPECT_NE(0u, entry.path().filename().string().rfind("plugins.xml.", 0)) << "left behind: " << entry.path();
}

// Plugins get the same document as the file, printed on one line, as the
// first of the documents the core broadcasts; each finds itself in it.
TEST_F(CoreTest, ReportIsBroadcastToEveryPluginFirstAsCompactPluginsXml)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    staging.WriteFile("plugins/bad.so", "x");
    Probes().Set("a.so", Probe(0x10));
    Probes().Set("b.so", Probe(0x20));
    Start();
    ASSERT_TRUE(WaitForReportBroadcast("a.so"));
    ASSERT_TRUE(WaitForReportBroadcast("b.so"));

    TiXmlDocument saved;
    ASSERT_TRUE(saved.LoadFile("plugins.xml"));
    std::string compact;
    // Streaming into a std::string makes TinyXML print the document without indentation or line
    // breaks.
    compact << saved;
    EXPECT_EQ(0u, compact.find("<?xml ?><Kelm Delta=\"0\"><Modules><Module ID=\"-2147483648\" Name=\"Core\""));
    EXPECT_EQ(std::string::npos, compact.find('\n'));
    // Each plugin's first Ioctl must be the broadcast, carrying exactly this compact text.
    for (const std::string plugin : {"a.so", "b.so"}) {
        const auto ioctls = Probes().Calls(plugin, kIoctl);
        ASSERT_FALSE(ioctls.empty()) << plugin;
        EXPECT_EQ(uint32_t(IOCTL_BROADCAST), ioctls[0].code) << plugin;
        EXPECT_EQ(compact, ioctls[0].payload) << plugin;
        EXPECT_NE(std::string::npos, ioctls[0].payload.find("Filename=\"" + plugin + "\"")) << plugin;
    }
}

// A report that cannot be written is no reason to keep it from the plugins.
TEST_F(CoreTest, UnwritableReportIsStillBroadcast)
{
    // A directory where the report belongs makes writing it fail.
    fs::create_directory(fs::path(staging.Path()) / "plugins.xml");
    staging.AddPlugin("plugins", "a.so");
    Probes().Set("a.so", Probe(0x10));
    Start();
    ASSERT_TRUE(WaitForReportBroadcast("a.so"));
    // The failed write leaves the directory in place, logs nothing about the report and leaves no
    // temporary file behind.
    EXPECT_TRUE(fs::is_directory(fs::path(staging.Path()) / "plugins.xml"));
    for (const auto& record : log.Records())
        EXPECT_EQ(std::string::npos, record.second.find("plugins.xml")) << record.second;
    for (const auto& entry : fs::directory_iterator(staging.Path()))
        EXPECT_NE(0u, entry.path().filename().string().rfind("plugins.xml.", 0)) << "left behind: " << entry.path();
}
