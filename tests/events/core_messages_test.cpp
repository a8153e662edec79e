// The core's own events: XML documents and log lines, raised with the core
// as source and printed compactly.
#include "support/events_fixture.h"

#include <tinyxml.h>

namespace events_test {
namespace {

const uint64_t kLogger = 0x81;

class CoreMessagesTest : public EventsTest {
protected:
    // logger covers the queued forms of the log and XML identifiers in
    // categories 6 and 3; deaf has the unfolded log identifier, which the
    // queued form does not fit.
    void AddListeners(bool withLogger = true)
    {
        if (withLogger) {
            ProbeBehaviour logger = Probe(kLogger);
            logger.acceptsWrite = true;
            logger.masks[6] = 0x2000002;
            logger.masks[3] = 0x2000010;
            AddProbe("logger.so", logger);
        }
        ProbeBehaviour deaf = Probe(0x82);
        deaf.acceptsWrite = true;
        deaf.masks[6] = EVENT_ID_LOG;
        deaf.masks[3] = EVENT_ID_XML;
        AddProbe("deaf.so", deaf);
        AddProbe("other.so", Probe(0x83));
    }

    static void SmallDocument(TiXmlDocument& document)
    {
        document.InsertEndChild(TiXmlDeclaration());
        TiXmlElement root("Kelm");
        root.SetAttribute("Delta", 0);
        TiXmlElement memory("Memory");
        memory.SetAttribute("ID", static_cast<int>(0x80000000u));
        memory.SetAttribute("Throttling", 1);
        root.InsertEndChild(memory);
        document.InsertEndChild(root);
    }
};

const std::string kSmallDocument = "<?xml ?><Kelm Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Kelm>";

TEST_F(CoreMessagesTest, BroadcastDocumentReachesEveryPluginAsCompactText)
{
    AddListeners();
    StartCore();
    TiXmlDocument document;
    SmallDocument(document);
    Core().BroadcastXML(document, EVF_BROADCAST);
    ASSERT_TRUE(Drain());
    for (const auto& plugin : probes) {
        std::vector<ProbeCall> received;
        for (const auto& call : Probes().Calls(plugin, kIoctl)) {
            if (call.payload == kSmallDocument)
                received.push_back(call);
        }
        ASSERT_EQ(1u, received.size()) << plugin;
        EXPECT_EQ(uint32_t(IOCTL_BROADCAST), received[0].code);
        EXPECT_EQ(int32_t(kSmallDocument.size()), received[0].length) << "no trailing zero byte";
    }
}

TEST_F(CoreMessagesTest, SubscribedDocumentArrivesByWriteFromTheCore)
{
    AddListeners();
    StartCore();
    TiXmlDocument document;
    SmallDocument(document);
    Core().BroadcastXML(document, EVF_CATEGORY_3);
    ASSERT_TRUE(Drain());

    std::vector<ProbeCall> writes;
    for (const auto& call : Probes().Calls("logger.so", kWrite)) {
        if (call.eventId == EVENT_ID_XML)
            writes.push_back(call);
    }
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(kSmallDocument, writes[0].payload);
    EXPECT_EQ(int32_t(kSmallDocument.size()), writes[0].length);
    EXPECT_EQ(CORE_ID, writes[0].source);
    EXPECT_EQ(0u, writes[0].request);
    EXPECT_EQ(EVF_CATEGORY_3, writes[0].flags);
    EXPECT_TRUE(Probes().Calls("deaf.so", kWrite).empty());
    EXPECT_TRUE(Probes().Calls("other.so", kWrite).empty());
}

TEST_F(CoreMessagesTest, LogLineArrivesAsCategory6TextWithoutTrailingZero)
{
    AddListeners();
    StartCore();
    const std::string line = "system time changed by 42 seconds";
    Core().Log(line);
    ASSERT_TRUE(Drain());

    const auto writes = Probes().Calls("logger.so", kWrite);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(line, writes[0].payload);
    EXPECT_EQ(int32_t(line.size()), writes[0].length);
    EXPECT_EQ(EVENT_ID_LOG, writes[0].eventId);
    EXPECT_EQ(EVF_CATEGORY_6, writes[0].flags);
    EXPECT_EQ(CORE_ID, writes[0].source);
    EXPECT_TRUE(Probes().Calls("deaf.so", kWrite).empty());
    EXPECT_TRUE(Probes().Calls("other.so", kWrite).empty());
}

TEST_F(CoreMessagesTest, EmptyDocumentGoesOutWithoutPayload)
{
    AddListeners();
    StartCore();
    Core().BroadcastXML(TiXmlDocument(), EVF_CATEGORY_3);
    ASSERT_TRUE(Drain());
    const auto writes = Probes().Calls("logger.so", kWrite);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(EVENT_ID_XML, writes[0].eventId);
    EXPECT_EQ(nullptr, writes[0].data);
    EXPECT_EQ(0, writes[0].length);
}

TEST_F(CoreMessagesTest, LogLineNobodyTakesIsFreed)
{
    AddListeners(false);
    StartCore();
    Core().Log("nobody listens");
    ASSERT_TRUE(Drain());
    for (const auto& plugin : probes)
        EXPECT_TRUE(Probes().Calls(plugin, kWrite).empty()) << plugin;
    EXPECT_TRUE(Eventually([this] { return Core().HeldBuffers() == 0; }));
}

}  // namespace
}  // namespace events_test
