#include "workers/entry_call.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace zq {

namespace {

// Initial-exec: reading it is one load, which a signal handler may do.
__thread const EntryCall* t_current __attribute__((tls_model("initial-exec"))) = nullptr;

EntryCallWatcher* g_watcher = nullptr;

// The calling thread names `call` for as long as this lives; calls nest when
// a plugin's entry raises an event that starts another call.
class CurrentCall {
public:
    explicit CurrentCall(const EntryCall& call) : m_outer(t_current) { t_current = &call; }
    ~CurrentCall() { t_current = m_outer; }
    CurrentCall(const CurrentCall&) = delete;
    CurrentCall& operator=(const CurrentCall&) = delete;

private:
    const EntryCall* m_outer;
};

std::string Demangled(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? text.get() : name;
}

// Inside a handler: the exception being handled, in words.
std::string DescribeCurrentException()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string typeName = type ? Demangled(type->name()) : "unknown type";
    try {
        throw;
    } catch (const std::exception& error) {
        return typeName + ": " + error.what();
    } catch (...) {
        return "an exception of type " + typeName;
    }
}

}  // namespace

const EntryCall* CurrentEntryCall() { return t_current; }

void WatchEntryCalls(EntryCallWatcher* watcher) { g_watcher = watcher; }

bool CallEntry(const EntryCall& call, PIEntry entry, void* in, void* out, int& result, std::string& escaped)
{
    const CurrentCall current(call);
    EntryCallWatcher* const watcher = g_watcher;
    if (watcher)
        watcher->Began(call, in);
    try {
        result = entry(in, out);
    } catch (abi::__forced_unwind&) {
        throw;  // the plugin ended its thread (pthread_exit): that unwinding must go on
    } catch (...) {
        result = kEntryFailed;
        escaped = DescribeCurrentException();
        if (watcher)
            watcher->Ended(call, in, out, escaped.c_str());
        return false;
    }
    if (watcher)
        watcher->Ended(call, in, out, nullptr);
    return true;
}

}  // namespace zq
