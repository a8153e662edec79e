/*
 * Turns one plugin Load call into a verdict. CallLoad builds the version-3 input, times the call
 * and keeps its return value, the description the plugin filled in and any exception that escaped.
 * DecideAcceptance then checks that record in a fixed order and builds its log lines through
 * Refusal. The loader asks MissingAnnouncedEntries only about plugins that were accepted.
 */
#include "core/plugin_acceptance.h"

#include "workers/boundary_records.h"
#include "workers/entry_call.h"

#include <wx/datetime.h>

#include <cstdio>

namespace zq {
namespace core {

namespace {

// "plugin NAME ID 0x0000ABCD" and what follows, as the service logs it.
std::string AboutIdentifier(const std::string& fileName, uint64_t id, const std::string& what)
{
    char identifier[32];
    // The id is narrowed to unsigned long and padded to eight hex digits, so 0x60000 prints as
    // 0x00060000; 32 bytes hold even sixteen digits with the prefix and terminator.
    std::snprintf(identifier, sizeof(identifier), "0x%08lX", static_cast<unsigned long>(id));
    return "plugin " + fileName + " ID " + identifier + " " + what;
}

Acceptance Refusal(Verdict verdict, std::vector<std::string> lines)
{
    Acceptance refusal;
    refusal.verdict = verdict;
    refusal.lines = std::move(lines);
    // Only a failed Load gives errors and lets the library be unloaded; every identifier refusal
    // comes after a successful Load, so its lines are warnings and its library stays mapped.
    refusal.linesAreErrors = verdict == Verdict::kLoadFailed;
    refusal.libraryStaysMapped = verdict != Verdict::kLoadFailed;
    return refusal;
}

}  // namespace

LoadCall CallLoad(const std::string& fileName, PIEntry load, void* core, PIEntry eventEntry)
{
    auto in = MakeRecord<_PILoadIn>(3);
    in.core = core;
    in.eventEntry = eventEntry;
    LoadCall call;
    call.self = MakeRecord<_PILoadOut>();
    const wxDateTime start = wxDateTime::UNow();
    // The lambda keeps what Load threw, and loadTime spans the whole CallEntry call.
    call.result = CallEntry({fileName.c_str(), PI_ENTRY_LOAD, false}, load, &in, &call.self,
                            [&call](const std::string& escaped) { call.escaped = escaped; });
    call.loadTime = (wxDateTime::UNow() - start).GetMilliseconds().GetValue();
    return call;
}

Acceptance DecideAcceptance(const std::string& fileName, const LoadCall& load, const IdentifierHolder& holderOf)
{
    const uint64_t id = load.self.id;
    // Checked first: a Load that threw is refused on that alone, whatever result and error hold.
    if (!load.escaped.empty())
        return Refusal(Verdict::kLoadFailed, {"plugin " + fileName + ": its Load threw " + load.escaped});
    // Either a non-zero return or a non-zero error in the description fails the Load, and both
    // values go into the one error line.
    if (load.result != 0 || load.self.error != 0) {
        char line[64];
        std::snprintf(line, sizeof(line), " load returned %d error %d", load.result, static_cast<int>(load.self.error));
        return Refusal(Verdict::kLoadFailed, {"plugin " + fileName + line});
    }
    // A release raised under the core's identifier would drop the core's own
    // hold on a buffer while it is being delivered.
    if (id == CORE_ID)
        return Refusal(Verdict::kCoreIdentifier, {AboutIdentifier(fileName, id, "is the core's own identifier")});
    // The router takes every event from source 0 for a read request.
    if (id == 0)
        return Refusal(Verdict::kZeroIdentifier,
                       {AboutIdentifier(fileName, id, "is no plugin identifier: source 0 marks a read request")});
    // A duplicate gives two warning lines: one says the identifier is already loaded, the other
    // names the file that holds it.
    if (const std::optional<std::string> holder = holderOf(id))
        return Refusal(Verdict::kDuplicate, {AboutIdentifier(fileName, id, "already loaded"),
                                             AboutIdentifier(fileName, id, "is held by " + *holder)});
    // A default Acceptance is kAccepted, with no lines and nothing to keep mapped.
    return Acceptance{};
}

std::string MissingAnnouncedEntries(const _PILoadOut& self, PIEntry ioctl, PIEntry read, PIEntry write)
{
    std::string missing;
    auto note = [&missing](bool absent, const char* name) {
        if (absent)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    // Each absent entry is appended, with a comma before all but the first: wantsWorker and
    // acceptsWrite set with neither IOCTL nor Write exported gives PI_ENTRY_IOCTL, then ", " and
    // PI_ENTRY_WRITE.
    note(self.wantsWorker && !ioctl, PI_ENTRY_IOCTL);
    note(self.acceptsRead && !read, PI_ENTRY_READ);
    note(self.acceptsWrite && !write, PI_ENTRY_WRITE);
    return missing;
}

}  // namespace core
}  // namespace zq
