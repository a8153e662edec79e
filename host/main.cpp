#include "host/app.h"

// The framework creates the application object inside wxEntry; defining the
// hook here also pulls the application out of the host library.
wxIMPLEMENT_APP_NO_MAIN(raVezevaApp);

int main(int argc, char** argv)
{
    raVezevaApp::SetProgramPath(argc > 0 ? argv[0] : nullptr);
    return wxEntry(argc, argv);
}
