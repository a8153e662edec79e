/*
 * Watches a plugin while the core exercises it and reports each obligation it breaks to the parent
 * through CallWatch::Tell. Three paths feed one PluginWatch: the core's entry-call hooks Began and
 * Ended, WatchedEventEntry for each event the plugin raises, and Diagnosed for the core's
 * diagnostic lines. WatchedEventEntry finds the watch through g_watch, set by the constructor and
 * cleared by the destructor, so one watch at a time is live. Counters that other threads wait on
 * sit under m_lock and wake m_changed; the phase and the loaded flag are atomics, read without the
 * lock by threads raising events.
 */
#include "plugin_watch.h"

#include "process_state.h"

#include "core/dvrcore.h"
#include "core/flat_plugin_event.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// AwaitQuiet returns once the quiet has lasted this long unbroken, and gives up after the longer
// limit even if it never does.
const auto kQuietFor = std::chrono::milliseconds(15);
const auto kLongestWaitForQuiet = std::chrono::seconds(2);
// Worker threads of the core that have just ended their call are gone a
// moment later; threads of the plugin's own that go this fast were at least
// stopped by its Unload.
const int kThreadsSettleMs = 1000;

PluginWatch* g_watch = nullptr;
// Set while the plugin's event under another source than its own is in the
// core: the core's words on that release are about the wrong plugin.
thread_local bool t_underOtherSource = false;

std::string Hex(uint64_t value)
{
    char text[24];
    // Identifiers print with at least eight hex digits, as 0x0000002A.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string Described(const _EventParmsIn& event)
{
    char text[96];
    std::snprintf(text, sizeof(text), "flags 0x%llX, identifier %s", static_cast<unsigned long long>(event.flags),
                  Hex(event.eventId).c_str());
    return text;
}

// Names are compared by content, so call.entry need not be the same pointer as the PI_ENTRY_
// constant.
bool Is(const zq::EntryCall& call, const char* entry) { return std::strcmp(call.entry, entry) == 0; }

// The obligation a line of the core's diagnostics tells of; null for lines
// that break none (refusals, waits) or that the watch sees for itself.
const char* ObligationOf(PluginDiagnostics::Kind kind)
{
    using Kind = PluginDiagnostics::Kind;
    switch (kind) {
    case Kind::kReleaseNotHeld: return obligation::kReleasedNotHeld;
    case Kind::kReleaseTwice: return obligation::kReleasedTwice;
    case Kind::kInexactFlags: return obligation::kInexactFlags;
    case Kind::kRecord: return obligation::kRecordSizeVersion;
    case Kind::kEventIdZero: return obligation::kEventIdZero;
    case Kind::kRequestWithoutNumber: return obligation::kReadRequestWithoutNumber;
    case Kind::kSlowCall: return obligation::kSlowCall;
    case Kind::kWorkerCallsAfterUnload: return obligation::kWorkerCallAfterUnload;
    default: return nullptr;
    }
}

}  // namespace

// The watch sees the event before the core does, so a release under another source has
// t_underOtherSource set while FlatPluginEvent runs, letting Diagnosed drop the core's release
// lines; the flag is cleared once the core returns. A null `in` skips the watch but still goes to
// the core.
extern "C" int WatchedEventEntry(void* in, void* out)
{
    if (g_watch != nullptr && in != nullptr)
        g_watch->Raised(*static_cast<const _EventParmsIn*>(in));
    const int result = FlatPluginEvent(in, out);
    t_underOtherSource = false;
    return result;
}

PluginWatch::PluginWatch(CallWatch& watch, dvrcore& core, const std::string& library, size_t threadsBefore)
    : m_watch(watch), m_core(core), m_library(library), m_threadsBefore(threadsBefore)
{
    // From here on, events raised on any thread reach this watch; a second watch would take its
    // place.
    g_watch = this;
}

// Threads of the plugin's may still raise events: they find no watch.
PluginWatch::~PluginWatch() { g_watch = nullptr; }

void PluginWatch::Began(const zq::EntryCall& call, void* in)
{
    // Calls on a thread of their own are not timed: a Read only marks its request as begun for
    // AwaitRead, and a worker call is reported as an exercised step.
    if (call.ownThread) {
        if (Is(call, PI_ENTRY_READ)) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_reads[static_cast<const _PIReadIn*>(in)->request].first = true;
            m_changed.notify_all();
        } else if (Is(call, zq::kWorkerCall)) {
            Exercised(zq::kWorkerCall);
        }
        return;
    }
    // The calls on the main and the event thread, one at a time, are held to
    // the time limit.
    m_watch.Begin(call.entry);
    std::lock_guard<std::mutex> lock(m_lock);
    // Write and IOCTL are counted while they run, so that AwaitQuiet sees deliveries still in
    // progress.
    if (Is(call, PI_ENTRY_WRITE) || Is(call, PI_ENTRY_IOCTL))
        ++m_deliveringCalls;
}

void PluginWatch::Ended(const zq::EntryCall& call, void* in, void* out, const char* escaped)
{
    // Reported whatever the thread, before own-thread calls return early.
    if (escaped != nullptr)
        Broken(obligation::kException, call.entry, std::string("its ") + call.entry + " threw " + escaped);
    if (call.ownThread) {
        if (Is(call, PI_ENTRY_READ)) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_reads[static_cast<const _PIReadIn*>(in)->request].second = true;
            m_changed.notify_all();
        }
        return;
    }
    m_watch.End();
    // Write and IOCTL are only counted per entry and never reported as exercised steps.
    if (Is(call, PI_ENTRY_WRITE) || Is(call, PI_ENTRY_IOCTL)) {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_deliveringCalls;
        ++m_deliveries[call.entry];
        m_changed.notify_all();
        return;
    }
    if (Is(call, PI_ENTRY_LOAD)) {
        // m_self is copied before the release store, so a thread that sees Loaded() true through
        // the acquire load also sees the whole description.
        m_self = *static_cast<const _PILoadOut*>(out);
        m_loaded.store(true, std::memory_order_release);
    } else if (Is(call, PI_ENTRY_CLOSE)) {
        m_phase = kClosed;
    } else if (Is(call, PI_ENTRY_UNLOAD)) {
        m_phase = kUnloaded;
    }
    Exercised(call.entry);
    // Checked as soon as Unload has returned, while the core still holds the library.
    if (Is(call, PI_ENTRY_UNLOAD))
        CheckAfterUnload();
}

void PluginWatch::Diagnosed(const PluginDiagnostics::Diagnostic& diagnostic)
{
    using Kind = PluginDiagnostics::Kind;
    const bool aboutRelease = diagnostic.kind == Kind::kReleaseNotHeld || diagnostic.kind == Kind::kReleaseTwice;
    // Such a release was already reported by Raised as released-under-other-source, and the core's
    // words would blame the wrong plugin.
    if (aboutRelease && t_underOtherSource)
        return;
    if (const char* broken = ObligationOf(diagnostic.kind))
        Broken(broken, diagnostic.entry, diagnostic.text);
    else if (diagnostic.kind != Kind::kException && diagnostic.kind != Kind::kReleaseUnderCoreId)
        Note(diagnostic.text);
}

void PluginWatch::Raised(const _EventParmsIn& event)
{
    const int phase = m_phase.load();
    const zq::EntryCall* call = zq::CurrentEntryCall();
    // After Unload every event breaks an obligation; after Close only events raised from inside
    // the plugin's Unload call are allowed.
    if (phase == kUnloaded)
        Broken(obligation::kEventAfterUnload, "", "raised an event (" + Described(event) + ") after its Unload returned");
    else if (phase == kClosed && !(call && Is(*call, PI_ENTRY_UNLOAD)))
        Broken(obligation::kEventAfterClose, "",
               "raised an event (" + Described(event) + ") after its Close returned, other than from its Unload");
    // Until Load has returned there is no own identifier to compare sources with.
    if (!Loaded())
        return;
    const uint64_t own = m_self.id;
    if (event.flags == EVF_RELEASE && event.source != own) {
        t_underOtherSource = true;
        Broken(obligation::kReleasedUnderOtherSource, "",
               "released a buffer under source " + Hex(event.source) + ", not its own identifier " + Hex(own));
    } else if (event.source != 0 && event.source != own && !(event.flags & (EVF_RELEASE | EVF_CANCEL_READ))) {
        Broken(obligation::kRaisedUnderOtherSource, "",
               "raised an event (" + Described(event) + ") under source " + Hex(event.source) +
                   ", not its own identifier " + Hex(own));
    }
}

void PluginWatch::AwaitQuiet()
{
    const auto giveUp = std::chrono::steady_clock::now() + kLongestWaitForQuiet;
    auto quietSince = std::chrono::steady_clock::now();
    bool quiet = false;
    // Wakes on each change or every 5 ms, and quietSince restarts at each step from busy to quiet:
    // quiet from 100 ms, busy at 108 ms and quiet again at 112 ms returns at about 127 ms.
    while (std::chrono::steady_clock::now() < giveUp) {
        bool quietNow;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
            quietNow = m_deliveringCalls == 0 && m_core.QueuedEvents() == 0;
        }
        if (quietNow && !quiet)
            quietSince = std::chrono::steady_clock::now();
        quiet = quietNow;
        if (quiet && std::chrono::steady_clock::now() - quietSince >= kQuietFor)
            return;
    }
}

bool PluginWatch::AwaitRead(uint64_t request, bool ended, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // False when the limit passes first, which includes a request whose Read was never seen.
    return m_changed.wait_for(lock, limit, [&] {
        const auto read = m_reads.find(request);
        return read != m_reads.end() && (ended ? read->second.second : read->second.first);
    });
}

unsigned PluginWatch::Deliveries(const char* entry) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto counted = m_deliveries.find(entry);
    return counted == m_deliveries.end() ? 0 : counted->second;
}

// Either the pin taken in CheckAfterUnload or a worker call still running counts.
bool PluginWatch::LibraryKept() const { return m_pinned || m_core.RunningWorkerCalls() > 0; }

void PluginWatch::Broken(const char* obligation, const std::string& entry, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The key joins obligation and entry with a tab; Tell runs only after the lock is
        // released.
        if (!m_broken.insert(std::string(obligation) + "\t" + entry).second)
            return;  // once per obligation and entry
    }
    m_watch.Tell(told::kBroken, std::string(obligation) + "\t" + entry + "\t" + text);
}

bool PluginWatch::AnyBroken() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_broken.empty();
}

void PluginWatch::CheckAfterUnload()
{
    if (const size_t held = m_core.HeldBuffers())
        Broken(obligation::kKeptBuffers, "",
               "kept " + std::to_string(held) +
                   (held == 1 ? " buffer and never released it" : " buffers and never released them") +
                   ": still held when its Unload returned");
    // Worker calls still running are the core's to tell of.
    size_t extra = 0;
    // Polls every 10 ms for up to 1000 ms of sleeps, giving worker threads that just ended time to
    // vanish; with 3 threads before, 1 worker call running and 6 threads now, expected is 4 and
    // extra is 2.
    for (int waited = 0;; waited += 10) {
        const size_t expected = m_threadsBefore + static_cast<size_t>(m_core.RunningWorkerCalls());
        const size_t threads = ThreadCount();
        // Fewer threads than expected counts as none rather than wrapping below zero.
        extra = threads > expected ? threads - expected : 0;
        if (extra == 0 || waited >= kThreadsSettleMs)
            break;
        usleep(10000);
    }
    if (extra == 0)
        return;
    Broken(obligation::kThreadsAfterUnload, "",
           std::to_string(extra) + (extra == 1 ? " thread" : " threads") +
               " of its own still ran when its Unload returned; the service unmaps its code right after");
    // Loaded once more, the library outlives the core's release of it, so
    // that those threads do not crash this process.
    m_pinned = dlopen(m_library.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
}
