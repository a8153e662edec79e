#include "host/app.h"

#include "core/dvrcore.h"
#include "host/log_syslog.h"
#include "core/version.h"
#include "host/stop_wait.h"
#include "host/watchdog.h"
#include "workers/fatal_signal.h"

#include <wx/cmdline.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

dvrcore* g_Service = nullptr;

wxIMPLEMENT_CLASS(raVezevaApp, wxAppConsole);

const char* raVezevaApp::s_programPath = nullptr;

namespace {

const char* const daemonIdentity = "varidaroza";

const wxCmdLineEntryDesc cmdlineDesc[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// The directories of PATH. They are file names, so they are converted as
// such: AddEnvList goes through the C locale and loses any directory with
// non-ASCII bytes.
wxPathList SearchPath()
{
    wxPathList paths;
    if (const char* value = std::getenv("PATH"))
        paths.Add(wxStringTokenize(wxString(value, *wxConvFileName), wxPATH_SEP, wxTOKEN_STRTOK));
    return paths;
}

// The running executable as the system reports it.
wxString RunningExecutable()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return wxString();
    path[length] = '\0';
    return wxString(path, *wxConvFileName);
}

// Where the service was started from. Relative names, with or without a
// directory part, are looked up through PATH the way the shell found them;
// a name with a directory part that PATH does not know is taken from the
// current directory; failing both, the system's own answer. The plugins are
// never looked for anywhere but beside the executable.
wxFileName OwnExecutable(const wxString& program)
{
    wxFileName exe(program, wxPATH_NATIVE);
    if (exe.IsAbsolute())
        return exe;
    wxString found = SearchPath().FindAbsoluteValidPath(program);
    if (found.empty() && program.Find(wxFILE_SEP_PATH) != wxNOT_FOUND && exe.MakeAbsolute() && exe.FileExists())
        found = exe.GetFullPath();
    if (found.empty())
        found = RunningExecutable();
    return wxFileName(found);
}

bool StopsTheDaemon(int signal) { return signal == SIGINT || signal == SIGQUIT || signal == SIGTERM; }

// In the foreground a closed terminal or Ctrl-C stops the core the clean way,
// as a key does.
bool StopsTheForeground(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

}

raVezevaApp::raVezevaApp() : m_debug(false)
{
    // Taken before the command line is parsed, so that a second instance
    // finds it whatever its arguments.
    m_checker.Create("raVezeva", wxEmptyString);
}

void raVezevaApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(cmdlineDesc);
}

bool raVezevaApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    m_debug = parser.Found("debug");
    // The framework's lock ends with the process that took it, which for a
    // daemon is the starting process; the daemon's PID file outlives it.
    daemon_pid_file_ident = daemonIdentity;
    if (m_checker.IsAnotherRunning() || daemon_pid_file_is_running() > 0) {
        wxLogError(_("raVezeva is already running.  Stop raVezeva first."));
        return false;
    }
    return true;
}

bool raVezevaApp::OnInit()
{
    if (!wxAppConsole::OnInit())
        return false;

    m_exeName = OwnExecutable(wxString(s_programPath ? s_programPath : "", *wxConvFileName));
    m_exeName.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS |
                        wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE |
                        wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
    // The core finds its plugins and configuration relative to this.
    const wxString directory = m_exeName.GetPath(wxPATH_GET_VOLUME);
    wxSetWorkingDirectory(directory);
    if (!m_directoryLock.Take(std::string(directory.mb_str(*wxConvFileName)))) {
        wxLogError(_("raVezeva is already running.  Stop raVezeva first."));
        return false;
    }
    // Made now, on the main thread: lines logged on other threads go to it.
    wxLog::GetActiveTarget();

    // Only constructed here: its threads belong in the process that runs
    // it, which for a daemon exists only after the fork.
    g_Service = new dvrcore(m_exeName);
    return true;
}

int raVezevaApp::OnRun()
{
    const int status = m_debug ? RunForeground() : RunDaemon();
    // Messages of other threads wait in the framework until flushed here.
    wxLog::FlushActive();
    return status;
}

int raVezevaApp::RunForeground()
{
    // Before the start, so that a signal during it stops the core once it
    // runs instead of ending the process.
    const int signalFd =
        daemon_signal_init(SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, 0) < 0 ? -1 : daemon_signal_fd();
    std::fputs("starting the core...\n", stdout);
    std::fflush(stdout);
    if (!g_Service->Start()) {
        wxLogError(_("Core did not start."));
        daemon_signal_done();
        return 1;
    }
    std::fputs("\npress any key to stop the core\n\n", stdout);
    std::fflush(stdout);
    zq::host::WaitForStop(signalFd, &StopsTheForeground, true);
    std::fputs("\nstopping the core...\n\n", stdout);
    std::fflush(stdout);
    g_Service->Stop();
    daemon_signal_done();
    return 0;
}

int raVezevaApp::RunDaemon()
{
    // libdaemon files its own errors in syslog and leaves its identity in
    // place for every later entry, so it must be ours too.
    daemon_log_ident = daemonIdentity;
    daemon_retval_init();
    Watchdog watchdog = Watchdog::FromEnvironment();
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        daemon_retval_done();
        return error;
    }
    if (pid == 0)
        return ServeAsDaemon(watchdog);

    const int status = daemon_retval_wait(60);
    if (status < 0) {
        wxLogError(_("Timeout waiting for service to signal that it is running."));
        wxLogError(_("Please verify that the service is responding by connecting to it with a client."));
        return 255;
    }
    if (status != 0)
        wxLogError("Daemon returned %i", status);
    return status;
}

int raVezevaApp::ServeAsDaemon(Watchdog& watchdog)
{
    // daemon_fork left a mask of 0777 and the root directory behind.
    umask(022);
    wxSetWorkingDirectory(m_exeName.GetPath(wxPATH_GET_VOLUME));
    delete wxLog::SetActiveTarget(new wxLogSyslog(daemonIdentity));
    // Standard error goes nowhere now.
    zq::AlsoReportFatalSignalsToSyslog(daemonIdentity);

    // Only the first status reaches the starting process; the daemon
    // carries on after a failed step regardless.
    // A PID file this daemon did not create belongs to someone else.
    const bool ownsPidFile = daemon_pid_file_create() >= 0;
    if (!ownsPidFile) {
        wxLogSysError("Could not create PID file");
        daemon_retval_send(1);
    }
    int signalFd = -1;
    // Signals that would otherwise end it without a shutdown are noted instead.
    if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, 0) < 0) {
        wxLogSysError("Could not register signal handlers");
        daemon_retval_send(2);
    } else {
        signalFd = daemon_signal_fd();
    }

    if (g_Service->Start()) {
        wxLogMessage("Successfully started version %s", zq::GetVersion());
        daemon_retval_send(0);
        watchdog.Watch(*g_Service);
        zq::host::WaitForStop(signalFd, &StopsTheDaemon, false, &watchdog);
    } else {
        wxLogSysError("Service routine did not start.");
        daemon_retval_send(3);
    }

    g_Service->Stop();
    daemon_retval_send(-1);
    daemon_signal_done();
    if (ownsPidFile)
        daemon_pid_file_remove();
    wxLogMessage("Done");
    return 0;
}

int raVezevaApp::OnExit()
{
    // Worker calls that outlived their plugin's Unload still use the core,
    // so it stays in place for them while the process ends.
    if (g_Service && g_Service->RunningWorkerCalls() == 0)
        delete g_Service;
    g_Service = nullptr;
    return wxAppConsole::OnExit();
}
