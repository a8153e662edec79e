// Whether the service takes a plugin once its Load has returned, and what it
// logs when it does not. The service's loader and varidaroza-inspect both
// decide here, so the tool never tells an author other than what the service
// does. Needs nothing of the core object, so the tool links it on its own.
#ifndef CORE_PLUGIN_ACCEPTANCE_H
#define CORE_PLUGIN_ACCEPTANCE_H

#include <dvrplugin.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {
namespace core {

// One Load call, made as the service makes it.
struct LoadCall {
    int result = 0;
    _PILoadOut self{};     // the plugin's description, as its Load filled it
    int64_t loadTime = 0;  // milliseconds on wxBase's wall clock, wxDateTime::UNow()
    std::string escaped;   // what Load threw, if it did: it then failed
};

// Calls `load` of the plugin in `fileName` with the service's records: a
// Load input of version 3 with `core` (opaque to the plugin) and
// `eventEntry`, and a cleared output.
LoadCall CallLoad(const std::string& fileName, PIEntry load, void* core, PIEntry eventEntry);

enum class Verdict {
    kAccepted,
    kLoadFailed,      // Load returned non-zero, set `error` or threw
    kCoreIdentifier,  // the plugin reported CORE_ID
    kZeroIdentifier,  // the plugin reported 0, the source of read requests
    kDuplicate,       // a plugin loaded earlier holds the identifier
};

struct Acceptance {
    Verdict verdict = Verdict::kAccepted;
    // What the service logs, one message per line: errors after kLoadFailed,
    // warnings after any other refusal; nothing when accepted.
    std::vector<std::string> lines;
    bool linesAreErrors = false;
    // A plugin refused after its Load succeeded may already run threads in
    // its code: its library stays mapped and its Unload is never called.
    bool libraryStaysMapped = false;
};

// The file name of the plugin that holds `id` already, or nothing when no
// plugin does.
using IdentifierHolder = std::function<std::optional<std::string>(uint64_t id)>;

// `fileName` is the library's file name without directory.
Acceptance DecideAcceptance(const std::string& fileName, const LoadCall& load, const IdentifierHolder& holderOf);

// The entries that `self` announces but the library does not export (a null
// entry), as "IOCTL, Read, Write"; empty when none. The service skips every
// call through a missing entry.
std::string MissingAnnouncedEntries(const _PILoadOut& self, PIEntry ioctl, PIEntry read, PIEntry write);

}  // namespace core
}  // namespace zq

#endif
