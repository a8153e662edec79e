// A probe plugin: every entry forwards to the test binary's ProbeHost under
// this library's own file name. Variants leave entries out through
// PROBE_WITHOUT_* definitions.
#include "support/probe_host.h"

#include <dlfcn.h>
#include <string>

namespace {

ProbeHost* Host()
{
    static ProbeHost* host = [] {
        auto** slot = static_cast<ProbeHost**>(dlsym(RTLD_DEFAULT, "g_probeHost"));
        return slot ? *slot : nullptr;
    }();
    return host;
}

const char* OwnName()
{
    static const std::string name = [] {
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&OwnName), &info);
        const std::string path = info.dli_fname ? info.dli_fname : "";
        return path.substr(path.find_last_of('/') + 1);
    }();
    return name.c_str();
}

int Forward(ProbeEntry entry, void* in, void* out)
{
    ProbeHost* host = Host();
    return host ? host->Call(OwnName(), entry, in, out) : -1;
}

}  // namespace

#define PROBE_ENTRY(name, entry) \
    extern "C" __attribute__((visibility("default"))) int name(void* in, void* out) { return Forward(entry, in, out); }

#ifndef PROBE_WITHOUT_LOAD
PROBE_ENTRY(Load, kLoad)
#endif
#ifndef PROBE_WITHOUT_LIFECYCLE
PROBE_ENTRY(Unload, kUnload)
PROBE_ENTRY(Open, kOpen)
PROBE_ENTRY(Close, kClose)
#endif
#ifndef PROBE_WITHOUT_IO
PROBE_ENTRY(Read, kRead)
PROBE_ENTRY(Write, kWrite)
PROBE_ENTRY(Seek, kSeek)
PROBE_ENTRY(IOCTL, kIoctl)
#endif
