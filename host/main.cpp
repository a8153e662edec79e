#include "host/app.h"
#include "host/standard_descriptors.h"
#include "workers/fatal_signal.h"

#include <csignal>

// The framework creates the application object inside wxEntry; defining the
// hook here also pulls the application out of the host library.
wxIMPLEMENT_APP_NO_MAIN(raVezevaApp);

int main(int argc, char** argv)
{
    zq::host::OpenStandardDescriptors();
    // A plugin writing to a socket whose peer has gone gets an error back,
    // instead of the whole service ending.
    std::signal(SIGPIPE, SIG_IGN);
    // A crash inside a plugin names the plugin and its entry.
    zq::ReportFatalSignals("varidaroza");
    raVezevaApp::SetProgramPath(argc > 0 ? argv[0] : nullptr);
    return wxEntry(argc, argv);
}
