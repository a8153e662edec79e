/*
 * Turns what the core notices about plugins into log lines: refused events, bad releases,
 * malformed records, exceptions, slow calls, buffers held after Close and the like. Each report
 * builds its text and hands it to Emit. Emit asks MayLog for leave under a kind-and-key rate
 * limit, logs the line at its level through wxWidgets, then passes it to the listener if one is
 * set. Sender and FileNames turn identifiers into plugin file names through the plugin table.
 * Remember keeps a ring of recent releases so that ReleaseNotHeld can tell a repeated release from
 * a foreign one. One mutex guards both that ring and the rate-limit table.
 */
#include "workers/plugin_diagnostics.h"

#include "buffers/reference_counter.h"
#include "workers/plugin_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// This is the gap after which a kPerMinute key may log again. kOnce keys never log again.
const int64_t kMsBetweenRepeats = 60000;

std::string Hex(uint64_t value)
{
    char text[24];
    // The value is zero-padded to at least eight hex digits: 42 gives "0x0000002A", and wider
    // values print in full.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

int64_t NowMs()
{
    // The steady clock keeps rate limits from jumping when the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct RefusalWords {
    const char* words;
    const char* code;
};

RefusalWords WordsFor(zq::Refusal why)
{
    // The short words also serve as the variant in the rate-limit key, so each reason is reported
    // once per plugin. kCoreStopping, and any value outside the listed cases, gives "core
    // stopping".
    switch (why) {
    case zq::Refusal::kNotAProvider: return {"not a provider", "EVR_REFUSED"};
    case zq::Refusal::kRequestCancelled: return {"request cancelled", "EVR_REFUSED"};
    case zq::Refusal::kNoKeyFrame: return {"no key frame", "EVR_NO_KEY_FRAME"};
    case zq::Refusal::kStreamOverrun: return {"stream overrun", "EVR_STREAM_OVERRUN"};
    case zq::Refusal::kThrottled: return {"throttled", "EVR_THROTTLED"};
    case zq::Refusal::kNoMemory: return {"no memory", "EVR_NO_MEMORY"};
    case zq::Refusal::kCoreStopping: break;
    }
    return {"core stopping", "EVR_REFUSED"};
}

// Where an event whose flags are no exact release or cancel went instead.
const char* TakenFor(const _EventParmsIn& event)
{
    // A source of 0 is what makes an event a read request.
    return event.source == 0 ? "taken for a read request" : "queued as an event";
}

}  // namespace

PluginDiagnostics::PluginDiagnostics(const PluginTable& plugins, const CReferenceCounter& holds)
    : m_plugins(plugins), m_holds(holds)
{
}

// Fills `plugin` with a file name when one is known and returns the wording for the sender.
// `plugin` stays empty otherwise. For example, a source of 0x1234 that no plugin has gives "a
// plugin thread (source 0x00001234, which no plugin has)".
std::string PluginDiagnostics::Sender(const _EventParmsIn& event, std::string& plugin) const
{
    // The thread's own call says it best: a worker thread raises for its
    // plugin whatever source it writes.
    if (const zq::EntryCall* call = zq::CurrentEntryCall())
        plugin = call->plugin;
    else if (event.source != 0 && event.source != CORE_ID)
        plugin = m_plugins.FileNameOf(event.source);
    if (!plugin.empty())
        return "plugin " + plugin;
    if (event.source == 0 || event.source == CORE_ID)
        return "a plugin thread";
    return "a plugin thread (source " + Hex(event.source) + ", which no plugin has)";
}

void PluginDiagnostics::AboutSender(Kind kind, const _EventParmsIn& event, const std::string& what,
                                    const std::string& variant)
{
    // The Verbose check comes first, so nothing is formatted when verbose logging is off.
    if (!Verbose())
        return;
    std::string plugin;
    const std::string sender = Sender(event, plugin);
    // Every thread that no plugin can be told by shares one key, whatever
    // source it raises under.
    Emit(Level::kVerbose, Rate::kOnce, plugin + "|" + variant, {kind, plugin, "", sender + ": " + what});
}

void PluginDiagnostics::Refused(const _EventParmsIn& event, zq::Refusal why)
{
    const RefusalWords words = WordsFor(why);
    AboutSender(Kind::kRefused, event,
                "event " + Hex(event.eventId) + " refused: " + words.words + " (" + words.code + ")", words.words);
}

void PluginDiagnostics::Remember(const _EventParmsIn& release)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Once the ring is full, the oldest entry is overwritten, so only the latest releases take
    // part in ReleaseNotHeld's check for a repeat.
    m_released[m_nextReleased] = {static_cast<char*>(release.data), release.source};
    m_nextReleased = (m_nextReleased + 1) % m_released.size();
}

void PluginDiagnostics::ReleaseNotHeld(const _EventParmsIn& release)
{
    if (!Verbose())
        return;
    char* const buffer = static_cast<char*>(release.data);
    if (buffer == nullptr) {
        AboutSender(Kind::kReleaseNotHeld, release, "released no buffer: the release's data is null");
        return;
    }
    bool twice;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A matching buffer and source among the recent releases makes this one a repeat. A
        // release older than anything the ring still holds is reported as not held instead.
        twice = std::find(m_released.begin(), m_released.end(), std::make_pair(buffer, release.source)) !=
                m_released.end();
    }
    if (twice) {
        AboutSender(Kind::kReleaseTwice, release,
                    "released the same buffer twice under source " + Hex(release.source));
        return;
    }
    // The current holders, if any, are named to show whose buffer it is.
    const std::vector<uint64_t> holders = m_holds.HoldersOf(buffer);
    AboutSender(Kind::kReleaseNotHeld, release,
                "released a buffer that source " + Hex(release.source) + " does not hold" +
                    (holders.empty() ? std::string() : "; it is held by " + FileNames(holders)));
}

void PluginDiagnostics::ReleaseUnderCoreId(const _EventParmsIn& release)
{
    AboutSender(Kind::kReleaseUnderCoreId, release,
                "released a buffer under the core's identifier " + Hex(CORE_ID) +
                    ", which no plugin may use; the core's hold stays");
}

void PluginDiagnostics::InexactFlags(const _EventParmsIn& event)
{
    char flags[24];
    std::snprintf(flags, sizeof(flags), "0x%llX", static_cast<unsigned long long>(event.flags));
    // The branches run in order. Any EVF_RELEASE bit is handled first, then flags that are not
    // exactly EVF_CANCEL_READ, and last an exact EVF_CANCEL_READ, which is worded as a cancel with
    // a nonzero source. Each branch has its own variant, so each is reported once per plugin.
    if (event.flags & EVF_RELEASE)
        AboutSender(Kind::kInexactFlags, event,
                    std::string("flags ") + flags + " hold EVF_RELEASE among other bits, so the event is no release: it was " +
                        TakenFor(event) + "; a release's flags are EVF_RELEASE (0x200) alone",
                    "release");
    else if (event.flags != EVF_CANCEL_READ)
        AboutSender(Kind::kInexactFlags, event,
                    std::string("flags ") + flags + " hold EVF_CANCEL_READ among other bits, so the event is no cancel: it was " +
                        TakenFor(event) + "; a cancel's flags are EVF_CANCEL_READ (0x1000) alone, with source 0",
                    "cancel");
    else
        AboutSender(Kind::kInexactFlags, event,
                    "a cancel (EVF_CANCEL_READ) with source " + Hex(event.source) +
                        " is no cancel: it was queued as an event; a cancel's source is 0",
                    "cancel source");
}

void PluginDiagnostics::BadRecords(const _EventParmsIn& event, const _EventParmsOut& answer)
{
    std::string what;
    // Each record is checked separately. When both are off, their two descriptions are joined with
    // "; ".
    if (event.size != sizeof(_EventParmsIn) || event.version != 1)
        what = "event record of size " + std::to_string(event.size) + ", version " + std::to_string(event.version) +
               " (the boundary's is size 224, version 1)";
    if (answer.size != sizeof(_EventParmsOut) || answer.version != 1)
        what += (what.empty() ? "" : "; ") + std::string("result record of size ") + std::to_string(answer.size) +
                ", version " + std::to_string(answer.version) + " (the boundary's is size 12, version 1)";
    AboutSender(Kind::kRecord, event, what);
}

void PluginDiagnostics::ZeroEventId(const _EventParmsIn& event)
{
    // A source of 0 means a read request, which gets the shorter wording. Any other source is an
    // event that goes to every Write taker.
    AboutSender(Kind::kEventIdZero, event,
                event.source == 0 ? "read request with event identifier 0, which every mask takes"
                                  : "event identifier 0, which every mask takes: the event reaches every plugin that "
                                    "takes Write");
}

void PluginDiagnostics::RequestWithoutNumber(const _EventParmsIn& event)
{
    AboutSender(Kind::kRequestWithoutNumber, event,
                "an event with source 0 is a read request, but its request number is 0; an event's source is its "
                "sender's identifier, and a read request needs a number of its own");
}

void PluginDiagnostics::Threw(const zq::EntryCall& call, const std::string& escaped)
{
    // The key is plugin and entry, so each entry of each plugin is limited separately to one error
    // a minute.
    Emit(Level::kError, Rate::kPerMinute, std::string(call.plugin) + "|" + call.entry,
         {Kind::kException, call.plugin, call.entry,
          std::string("plugin ") + call.plugin + ": its " + call.entry + " threw " + escaped +
              "; the call counts as failed"});
}

void PluginDiagnostics::SlowCall(const zq::EntryCall& call, int64_t milliseconds)
{
    // The key is the plugin alone, so slow calls to all of its entries share one per-minute limit.
    Emit(Level::kWarning, Rate::kPerMinute, call.plugin,
         {Kind::kSlowCall, call.plugin, call.entry,
          std::string("plugin ") + call.plugin + ": its " + call.entry + " took " + std::to_string(milliseconds) +
              " ms on the event thread, and every other plugin's events waited (the budget is " +
              std::to_string(kSlowCallMs) + " ms)"});
}

void PluginDiagnostics::AfterClose(const std::string& plugin, uint64_t id)
{
    const size_t held = m_holds.HeldBy(id);
    // A plugin that holds nothing after Close is not reported.
    if (held == 0)
        return;
    Emit(Level::kWarning, Rate::kOnce, plugin,
         {Kind::kHeldAfterClose, plugin, PI_ENTRY_CLOSE,
          "plugin " + plugin + " still holds " + std::to_string(held) + (held == 1 ? " buffer" : " buffers") +
              " after its Close; a kept buffer is to be released (EVF_RELEASE) by then"});
}

void PluginDiagnostics::ProviderWaiting(char* inFlight, uint64_t request, int waitedMs)
{
    const std::vector<uint64_t> holders = m_holds.HoldersOf(inFlight);
    if (holders.empty())
        return;  // freed meanwhile
    // The provider is named from the thread's current entry call. Outside any call, the text says
    // "a provider" and the key is empty.
    const zq::EntryCall* call = zq::CurrentEntryCall();
    const std::string plugin = call ? call->plugin : "";
    char waited[64];
    // The wait is shown in seconds with one decimal: 2500 ms prints as "2.5 s".
    std::snprintf(waited, sizeof(waited), " has waited %.1f s to hand over its next payload for request 0x%llX",
                  waitedMs / 1000.0, static_cast<unsigned long long>(request));
    Emit(Level::kWarning, Rate::kPerMinute, plugin,
         {Kind::kProviderWaiting, plugin, PI_ENTRY_READ,
          (plugin.empty() ? std::string("a provider") : "plugin " + plugin) + waited +
              "; its last payload is still held by " + FileNames(holders)});
}

void PluginDiagnostics::Discarded(size_t events)
{
    if (events == 0)
        return;
    // The key is empty, so there is one such line per process. Later counts are only held back.
    Emit(Level::kWarning, Rate::kOnce, "",
         {Kind::kDiscarded, "", "",
          std::to_string(events) + (events == 1 ? " event was" : " events were") +
              " discarded undelivered at the stop: raised after delivery had ended"});
}

void PluginDiagnostics::WorkerCallsAfterUnload(const std::string& plugin, int calls)
{
    // This is reported once per plugin, whatever the count.
    Emit(Level::kWarning, Rate::kOnce, plugin,
         {Kind::kWorkerCallsAfterUnload, plugin, zq::kWorkerCall,
          "plugin " + plugin + " still runs " + std::to_string(calls) +
              " worker calls after its Unload; its library stays loaded"});
}

// Names keep their first-seen order and repeats are dropped. Holders {CORE_ID, A, A} give "the
// core, " followed by A's file name once. An identifier with no file name becomes "source 0x…".
std::string PluginDiagnostics::FileNames(const std::vector<uint64_t>& holders) const
{
    std::vector<std::string> names;
    for (uint64_t holder : holders) {
        std::string name = holder == CORE_ID ? "the core" : m_plugins.FileNameOf(holder);
        if (name.empty())
            name = "source " + Hex(holder);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

// The first sighting of a key always logs, with heldBack 0. After that, kOnce keys never log again
// and only count what they hold back. A kPerMinute key logs again once 60000 ms have passed,
// reporting the count and resetting it. For example, five hits within a minute log once and hold
// back 4, and the next hit after the minute logs with heldBack 4.
bool PluginDiagnostics::MayLog(const std::string& key, Rate rate, unsigned& heldBack)
{
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(m_lock);
    auto logged = m_logged.find(key);
    if (logged == m_logged.end()) {
        m_logged.emplace(key, Logged{now, 0});
        heldBack = 0;
        return true;
    }
    if (rate == Rate::kOnce || now - logged->second.at < kMsBetweenRepeats) {
        ++logged->second.heldBack;
        return false;
    }
    heldBack = logged->second.heldBack;
    logged->second = Logged{now, 0};
    return true;
}

void PluginDiagnostics::Emit(Level level, Rate rate, const std::string& key, Diagnostic line)
{
    unsigned heldBack = 0;
    // The kind prefix keeps keys apart, so the same plugin key under different kinds is limited
    // separately.
    if (!MayLog(std::to_string(static_cast<int>(line.kind)) + "|" + key, rate, heldBack))
        return;
    if (heldBack > 0)
        line.text += " (" + std::to_string(heldBack) + " more like it since the last such line)";
    // The text is converted with the file-name converter before it is handed to the wx log
    // functions.
    const wxString text(line.text.c_str(), *wxConvFileName);
    switch (level) {
    case Level::kVerbose: wxLogVerbose("%s", text); break;
    case Level::kWarning: wxLogWarning("%s", text); break;
    case Level::kError: wxLogError("%s", text); break;
    }
    // The listener sees only lines that passed the limit, with any held-back count already
    // appended.
    if (m_listener)
        m_listener->Diagnosed(line);
}
