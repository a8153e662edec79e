// Every call the core makes into a plugin entry goes through CallEntry. While
// the entry runs, its thread names the call: the report of a fatal signal
// says which plugin and entry it struck in, and an event the plugin raises
// meanwhile is known to be its own. Whatever the entry throws is caught
// there, since no exception may unwind into the core.
#ifndef WORKERS_ENTRY_CALL_H
#define WORKERS_ENTRY_CALL_H

#include <dvrplugin.h>

#include <string>

namespace zq {

struct EntryCall {
    const char* plugin;  // the plugin's file name, in place while the call runs
    const char* entry;   // the entry's name ("Load", "Write", ...), or kWorkerCall
    bool ownThread;      // on a worker thread of its own: a Read or worker call
};

// The IOCTL call with code 1, as the core's messages name it.
const char* const kWorkerCall = "worker call";

// The entry call the calling thread is in; null outside any. Safe in a
// signal handler.
const EntryCall* CurrentEntryCall();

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

// What a call that threw counts as: a failure.
const int kEntryFailed = -1;

// Calls entry(in, out) as `call`. False when the entry threw: `result` is
// then kEntryFailed and `escaped` says what it threw, with what() where it
// was a standard exception.
bool CallEntry(const EntryCall& call, PIEntry entry, void* in, void* out, int& result, std::string& escaped);

}  // namespace zq

#endif
