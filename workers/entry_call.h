// Every call the core makes into a plugin entry goes through CallEntry. While
// the entry runs, its thread names the call: the report of a fatal signal
// says which plugin and entry it struck in, and an event the plugin raises
// meanwhile is known to be its own. Whatever the entry throws is caught
// there, since no exception may unwind into the core.
#ifndef WORKERS_ENTRY_CALL_H
#define WORKERS_ENTRY_CALL_H

#include <dvrplugin.h>

#include <cxxabi.h>

#include <string>

namespace zq {

struct EntryCall {
    const char* plugin;  // the plugin's file name, in place while the call runs
    const char* entry;   // the entry's name ("Load", "Write", ...), or kWorkerCall
    bool ownThread;      // on a worker thread of its own: a Read or worker call
};

// The IOCTL call with code 1, as the core's messages name it.
const char* const kWorkerCall = "worker call";

// What a call that threw counts as: a failure.
const int kEntryFailed = -1;

// varidaroza-inspect --exercise watches every call; the service never does.
class EntryCallWatcher {
public:
    virtual ~EntryCallWatcher() = default;
    // On the calling thread, right before and right after the entry runs.
    virtual void Began(const EntryCall& call, void* in) = 0;
    // `escaped` says what the entry threw; null when it returned.
    virtual void Ended(const EntryCall& call, void* in, void* out, const char* escaped) = 0;
};
// Set before the core starts, and left in place while any plugin runs.
void WatchEntryCalls(EntryCallWatcher* watcher);

namespace entry_call {

// Initial-exec, as the core is linked into its programs: reading it is one
// load, which a signal handler may do too.
extern __thread const EntryCall* t_current __attribute__((tls_model("initial-exec")));
extern EntryCallWatcher* g_watcher;

// Inside a handler: the exception being handled, in words.
std::string DescribeCurrentException();

// The calling thread names `call` for as long as this lives; calls nest when
// an entry raises an event that starts another call on the same thread.
class Current {
public:
    explicit Current(const EntryCall& call) : m_outer(t_current) { t_current = &call; }
    ~Current() { t_current = m_outer; }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

private:
    const EntryCall* m_outer;
};

}  // namespace entry_call

// The entry call the calling thread is in; null outside any. Safe in a
// signal handler.
inline const EntryCall* CurrentEntryCall() { return entry_call::t_current; }

// Calls entry(in, out) as `call` and returns its result. An exception the
// entry lets out is caught: `threw` gets what it was, with what() where it
// was a standard exception, and the result is kEntryFailed. Inline, since it
// wraps every delivery of every event.
template <typename Threw>
int CallEntry(const EntryCall& call, PIEntry entry, void* in, void* out, Threw&& threw)
{
    const entry_call::Current current(call);
    EntryCallWatcher* const watcher = entry_call::g_watcher;
    if (watcher)
        watcher->Began(call, in);
    int result;
    try {
        result = entry(in, out);
    } catch (abi::__forced_unwind&) {
        throw;  // the plugin ended its thread (pthread_exit): that unwinding must go on
    } catch (...) {
        const std::string escaped = entry_call::DescribeCurrentException();
        if (watcher)
            watcher->Ended(call, in, out, escaped.c_str());
        threw(escaped);
        return kEntryFailed;
    }
    if (watcher)
        watcher->Ended(call, in, out, nullptr);
    return result;
}

}  // namespace zq

#endif
