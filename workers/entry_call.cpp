/*
 * Holds the per-thread current entry call and the process-wide watcher that CallEntry reads. It
 * also turns the exception being handled into text for CallEntry's catch-all handler.
 */
#include "workers/entry_call.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace zq {

namespace entry_call {

__thread const EntryCall* t_current __attribute__((tls_model("initial-exec"))) = nullptr;
EntryCallWatcher* g_watcher = nullptr;

namespace {

std::string Demangled(const char* name)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so std::free releases it. When demangling
    // fails, the mangled name is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? text.get() : name;
}

}  // namespace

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

}  // namespace entry_call

void WatchEntryCalls(EntryCallWatcher* watcher) { entry_call::g_watcher = watcher; }

}  // namespace zq
