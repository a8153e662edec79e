// Fuzzes the reading of core.xml: whatever bytes the file holds, Config()
// must rewrite it as one of the two documents the core writes, the one with
// the switch it reported.
#include "core/dvrcore.h"
#include "working_directory.h"

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadAll(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Harness {
    wxInitializer framework;
    dvrcore* core = nullptr;
    std::string documents[2];  // as the core writes them, switch off and on
};

Harness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const std::string& dir = EnterScratchDirectory(argc, argv, "dvr-config-fuzz", documentName);
    g_harness = new Harness;
    // Never started: the broadcasts of the document are refused, not queued.
    g_harness->core = new dvrcore(wxFileName(wxString(dir.c_str()) + "/varidaroza"));
    for (int on = 0; on < 2; ++on) {
        g_harness->core->Config(on == 1);
        g_harness->documents[on] = ReadAll(documentName);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(documentName, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const bool throttling = g_harness->core->Config();
    if (ReadAll(documentName) != g_harness->documents[throttling ? 1 : 0]) {
        std::fprintf(stderr, "core.xml was not rewritten as the document with Throttling=%d\n", throttling ? 1 : 0);
        std::abort();
    }
    return 0;
}
