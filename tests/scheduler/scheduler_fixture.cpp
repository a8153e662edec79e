#include "scheduler_fixture.h"

#include <boost/filesystem.hpp>

#include <cstring>
#include <sstream>

const char* const kThrottlingOff = "<Kelm><Memory Throttling=\"0\" /></Kelm>";
const char* const kLowLine = "log available system memory is low, throttling video";
const char* const kClearLine = "log available system memory ok, not throttling video";
const char* const SchedulerTest::kWatch = "watch.so";

namespace {

// Markers come from an identifier no plugin has, in a category the core
// itself never uses.
const uint64_t kMarkSource = 0x5EC0;
const uint64_t kMarkEvent = 0x77;

std::string Describe(const ProbeCall& call)
{
    if (call.entry == kIoctl)
        return (call.code == IOCTL_BROADCAST ? "broadcast " : "ioctl " + std::to_string(call.code) + " ") +
               call.payload;
    if (call.source == CORE_ID && call.eventId == EVENT_ID_LOG && call.flags == EVF_CATEGORY_6)
        return "log " + call.payload;
    if (call.source == CORE_ID && call.eventId == EVENT_ID_XML && call.flags == EVF_CATEGORY_2)
        return "alarm " + call.payload;
    std::ostringstream line;
    line << "write " << std::hex << call.flags << " " << call.eventId << " " << call.payload;
    return line.str();
}

}  // namespace

Lines Only(const Lines& lines, std::initializer_list<const char*> prefixes)
{
    Lines matching;
    for (const auto& line : lines) {
        for (const char* prefix : prefixes) {
            if (line.compare(0, std::strlen(prefix), prefix) == 0) {
                matching.push_back(line);
                break;
            }
        }
    }
    return matching;
}

std::string AlarmLine(int throttling, const std::string& time)
{
    return "alarm <?xml ?><Kelm><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + time + "\" /></Kelm>";
}

std::string ConfigBroadcast(int throttling)
{
    return "<?xml ?><Kelm Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" /></Kelm>";
}

std::string ConfigFile(int throttling)
{
    return "<?xml ?>\n<Kelm Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" />\n</Kelm>\n";
}

std::string SchedulerTest::StartCore(const std::optional<std::string>& coreXml)
{
    if (coreXml)
        staging.WriteFile("core.xml", *coreXml);
    else
        boost::filesystem::remove(staging.Path() + "/core.xml");
    staging.AddPlugin("plugins", kWatch);
    ProbeBehaviour watch = Probe(kWatchId);
    watch.acceptsWrite = true;
    watch.masks.fill(~0ULL);
    Probes().Set(kWatch, watch);
    Core().UseSystem(system);
    Start();

    ProbeCall broadcast;
    const bool arrived = Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls) {
            if (call.plugin == kWatch && call.entry == kIoctl && call.code == IOCTL_BROADCAST &&
                call.payload.find("<Memory") != std::string::npos) {
                broadcast = call;
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(arrived) << "the scheduler never broadcast core.xml";
    m_lastSeen = broadcast.sequence;
    return broadcast.payload;
}

Lines SchedulerTest::Sync()
{
    const std::string mark = "mark " + std::to_string(++m_marks);
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(kMarkSource, EVF_CATEGORY_1, kMarkEvent, mark.data(),
                                           static_cast<int32_t>(mark.size()))));
    auto isMark = [&](const ProbeCall& call) {
        return call.plugin == kWatch && call.entry == kWrite && call.source == kMarkSource && call.payload == mark;
    };
    const bool arrived = Probes().WaitFor([&](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (isMark(call))
                return true;
        return false;
    });
    EXPECT_TRUE(arrived) << "marker never delivered";

    Lines lines;
    for (const auto& call : Probes().Calls()) {
        if (call.sequence <= m_lastSeen || call.plugin != kWatch || (call.entry != kWrite && call.entry != kIoctl))
            continue;
        if (isMark(call)) {
            m_lastSeen = call.sequence;
            break;
        }
        lines.push_back(Describe(call));
    }
    return lines;
}
