// The memory watch switch in core.xml: how it is read, and that the file is
// always rewritten in the core's own form and announced to every plugin.
#include "scheduler_fixture.h"

#include <boost/filesystem.hpp>

namespace {

struct ConfigCase {
    const char* name;
    std::optional<std::string> content;  // nullopt: no core.xml at all
    bool enabled;
};

const ConfigCase kConfigCases[] = {
    {"Absent", std::nullopt, true},
    {"Empty", std::string(""), true},
    {"ThrottlingZero", std::string("<Kelm Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Kelm>"), false},
    {"ThrottlingSeven", std::string("<Kelm><Memory Throttling=\"7\" /></Kelm>"), true},
    {"ThrottlingNegative", std::string("<Kelm><Memory Throttling=\"-1\" /></Kelm>"), true},
    {"AttributeMissing", std::string("<Kelm Delta=\"0\"><Memory ID=\"-2147483648\" /></Kelm>"), true},
    {"NotAnInteger", std::string("<Kelm><Memory Throttling=\"off\" /></Kelm>"), true},
    // Any root name is read; everything but the switch is dropped on rewrite.
    {"OtherRootNameAndExtraContent",
     std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings Version=\"3\">\n  <Other A=\"1\" />\n"
                 "  <Memory Throttling=\"0\" Extra=\"x\"><Child /></Memory>\n</Settings>\n"),
     false},
    {"CommentBeforeRoot", std::string("<!-- kept by hand --><Kelm><Memory Throttling=\"0\" /></Kelm>"), false},
    {"FirstMemoryElementCounts",
     std::string("<Kelm><Memory Throttling=\"0\" /><Memory Throttling=\"1\" /></Kelm>"), false},
    {"MemoryBelowAnotherElement", std::string("<Kelm><Group><Memory Throttling=\"0\" /></Group></Kelm>"), true},
    {"MemoryAsRoot", std::string("<Memory Throttling=\"0\" />"), true},
    {"NotWellFormed", std::string("<Kelm><Memory Throttling=\"0\" /></Klem>"), true},
};

class ConfigTest : public SchedulerTest, public ::testing::WithParamInterface<ConfigCase> {};

}  // namespace

TEST_P(ConfigTest, SwitchIsReadRewrittenAndBroadcast)
{
    const ConfigCase& c = GetParam();
    const int written = c.enabled ? 1 : 0;

    // The scheduler reads the file as it starts.
    EXPECT_EQ(ConfigBroadcast(written), StartCore(c.content));
    EXPECT_EQ(ConfigFile(written), staging.ReadFile("core.xml"));
    // Its first pass announces the memory state only when the watch is on.
    ASSERT_TRUE(system.WaitForReadings(2));
    EXPECT_EQ(c.enabled ? 1u : 0u, Only(Sync(), {"alarm "}).size());

    // The same content read again by a direct call.
    if (c.content)
        staging.WriteFile("core.xml", *c.content);
    else
        boost::filesystem::remove(staging.Path() + "/core.xml");
    EXPECT_EQ(c.enabled, Core().Config());
    EXPECT_EQ(ConfigFile(written), staging.ReadFile("core.xml"));
    EXPECT_EQ(Lines{"broadcast " + ConfigBroadcast(written)}, Only(Sync(), {"broadcast "}));
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& param) { return param.param.name; });

TEST_F(SchedulerTest, SavedConfigurationHasTheDocumentedLayout)
{
    StartCore(std::string("<Kelm><Memory Throttling=\"1\" /></Kelm>"));
    EXPECT_EQ("<?xml ?>\n"
              "<Kelm Delta=\"0\">\n"
              "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
              "</Kelm>\n",
              staging.ReadFile("core.xml"));
}

// Fails while loading a directory throws out of Config() (TinyXML sizes its
// buffer by seeking to the end, which for a directory is no size at all); on
// the scheduler thread that ends the process.
TEST_F(SchedulerTest, CoreXmlThatIsADirectoryCountsAsUnreadableAndTheSwitchIsStillBroadcast)
{
    StartCore(kThrottlingOff);
    // A directory in the file's place can be neither read nor replaced.
    boost::filesystem::remove(staging.Path() + "/core.xml");
    boost::filesystem::create_directory(staging.Path() + "/core.xml");

    bool enabled = false;
    EXPECT_NO_THROW(enabled = Core().Config());
    EXPECT_TRUE(enabled);
    EXPECT_EQ(Lines{"broadcast " + ConfigBroadcast(1)}, Only(Sync(), {"broadcast "}));
    EXPECT_TRUE(boost::filesystem::is_directory(staging.Path() + "/core.xml"));
    // Nothing half-written is left beside it.
    for (const auto& entry : boost::filesystem::directory_iterator(staging.Path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("core.xml."))
            << entry.path().filename();
}
