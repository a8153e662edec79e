// What the core tells plugin authors about their plugins. With the
// framework's verbose switch (--verbose), each event a plugin raised that the
// core refused or could make nothing of; always, what holds other plugins up
// or is lost: an exception out of an entry, a slow Write or IOCTL on the
// event thread, buffers held past Close, a provider kept waiting, events
// discarded at the stop. None of this changes a result at the boundary.
#ifndef WORKERS_PLUGIN_DIAGNOSTICS_H
#define WORKERS_PLUGIN_DIAGNOSTICS_H

#include "workers/entry_call.h"

#include <dvrplugin.h>

#include <wx/log.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CReferenceCounter;
class PluginTable;

namespace zq {

// Why the core refused an event.
enum class Refusal {
    kNotAProvider,      // a request number from a thread that serves no read request
    kRequestCancelled,
    kNoKeyFrame,
    kStreamOverrun,
    kThrottled,
    kNoMemory,
    kCoreStopping,
};

}  // namespace zq

// Each line names the plugin by its file name: the plugin whose entry the
// raising thread is in, else the one whose identifier is the event's source;
// failing both, "a plugin thread". Verbose lines go out once per plugin and
// kind, the others at most once a minute per plugin and kind, so that a
// misbehaving plugin cannot flood the log. Every member may be called from
// any thread; none holds a lock while it logs.
class PluginDiagnostics {
public:
    enum class Kind {
        // Verbose.
        kRefused,
        kReleaseNotHeld,      // a buffer the source does not hold, or none
        kReleaseTwice,
        kReleaseUnderCoreId,
        kInexactFlags,        // release or cancel bits among others; a cancel with a source
        kRecord,              // size or version not the boundary's
        kEventIdZero,
        kRequestWithoutNumber,
        // Always.
        kException,
        kSlowCall,
        kHeldAfterClose,
        kProviderWaiting,
        kDiscarded,
        kWorkerCallsAfterUnload,
    };
    struct Diagnostic {
        Kind kind;
        std::string plugin;  // its file name; empty when not known
        std::string entry;   // the entry it was in, when the line is about a call
        std::string text;    // the whole line, as logged
    };
    // varidaroza-inspect hears every line that is logged; the service has
    // no listener.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void Diagnosed(const Diagnostic& diagnostic) = 0;
    };

    // A Write or IOCTL on the event thread that takes this long holds up
    // every other plugin's events noticeably: at a camera's 25 frames a
    // second, more than six frames.
    static constexpr int64_t kSlowCallMs = 250;

    PluginDiagnostics(const PluginTable& plugins, const CReferenceCounter& holds);
    PluginDiagnostics(const PluginDiagnostics&) = delete;
    PluginDiagnostics& operator=(const PluginDiagnostics&) = delete;

    // Before the core starts.
    void Listen(Listener* listener) { m_listener = listener; }
    // The framework's verbose switch.
    static bool Verbose() { return wxLog::GetVerbose(); }

    // Verbose: events that the core refused or could make nothing of.
    void Refused(const _EventParmsIn& event, zq::Refusal why);
    // A release that let go of a hold; remembered while verbose, to tell a
    // second release of the buffer from a stray one.
    void Released(const _EventParmsIn& release)
    {
        if (Verbose())
            Remember(release);
    }
    void ReleaseNotHeld(const _EventParmsIn& release);
    void ReleaseUnderCoreId(const _EventParmsIn& release);
    void InexactFlags(const _EventParmsIn& event);
    void BadRecords(const _EventParmsIn& event, const _EventParmsOut& answer);
    void ZeroEventId(const _EventParmsIn& event);
    void RequestWithoutNumber(const _EventParmsIn& event);

    // Always. Calls the entry through zq::CallEntry; what it throws is
    // logged, and the call counts as failed: false, and `result`, if given,
    // is zq::kEntryFailed.
    bool Call(const zq::EntryCall& call, PIEntry entry, void* in, void* out, int* result = nullptr)
    {
        bool returned = true;
        const int value = zq::CallEntry(call, entry, in, out, [&](const std::string& escaped) {
            returned = false;
            Threw(call, escaped);
        });
        if (result)
            *result = value;
        return returned;
    }
    void SlowCall(const zq::EntryCall& call, int64_t milliseconds);
    // Right after the plugin's Close returned: the buffers it still holds.
    void AfterClose(const std::string& plugin, uint64_t id);
    // On a provider's thread that has waited `waitedMs` to hand over a
    // payload, for `inFlight` to be freed.
    void ProviderWaiting(char* inFlight, uint64_t request, int waitedMs);
    void Discarded(size_t events);
    void WorkerCallsAfterUnload(const std::string& plugin, int calls);

private:
    // How often a line of one kind about one plugin may go out.
    enum class Rate { kOnce, kPerMinute };
    enum class Level { kVerbose, kWarning, kError };

    void Remember(const _EventParmsIn& release);
    // What `call` let out, logged.
    void Threw(const zq::EntryCall& call, const std::string& escaped);
    // The sender of `event` as the line names it ("plugin x.so" or "a
    // plugin thread ..."); `plugin` gets the file name, when known.
    std::string Sender(const _EventParmsIn& event, std::string& plugin) const;
    // A verbose line about the sender of `event`; `variant` tells apart
    // lines of one kind that go out once each.
    void AboutSender(Kind kind, const _EventParmsIn& event, const std::string& what, const std::string& variant = "");
    // Logs the line unless one of its kind with `key` went out too recently;
    // it then tells how many were held back since the last.
    void Emit(Level level, Rate rate, const std::string& key, Diagnostic line);
    bool MayLog(const std::string& key, Rate rate, unsigned& heldBack);
    std::string FileNames(const std::vector<uint64_t>& holders) const;

    const PluginTable& m_plugins;
    const CReferenceCounter& m_holds;
    Listener* m_listener = nullptr;

    struct Logged {
        int64_t at = 0;  // coarse milliseconds
        unsigned heldBack = 0;
    };
    std::mutex m_lock;  // guards what follows
    std::map<std::string, Logged> m_logged;
    // The latest releases that let go of a hold, as (buffer, source).
    std::array<std::pair<char*, uint64_t>, 64> m_released{};
    size_t m_nextReleased = 0;
};

#endif
