// The application object: command line, single-instance lock, and the
// foreground and daemon runs of the one core object.
#ifndef HOST_APP_H
#define HOST_APP_H

#include "host/directory_lock.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

class dvrcore;
class Watchdog;

class raVezevaApp : public wxAppConsole {
public:
    raVezevaApp();

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // The framework converts the arguments through the C locale, which
    // drops a program path with non-ASCII bytes; main hands over the
    // original bytes of argv[0] so the executable can still be located.
    static void SetProgramPath(const char* path) { s_programPath = path; }

private:
    int RunForeground();
    int RunDaemon();
    int ServeAsDaemon(Watchdog& watchdog);

    static const char* s_programPath;

    wxSingleInstanceChecker m_checker;
    // One service per service directory, taken once the directory is known.
    zq::host::DirectoryLock m_directoryLock;
    wxFileName m_exeName;
    bool m_debug;

    wxDECLARE_CLASS(raVezevaApp);
};

wxDECLARE_APP(raVezevaApp);

// The one core object; null before OnInit and after OnExit.
extern dvrcore* g_Service;

#endif
