/*
 * Reads the machine's PID file and reaps the daemon as our child; a missing or unreadable file
 * gives 0, and a death by signal gives -1.
 */
#include "daemon_process.h"

#include "support/eventually.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>

const char* const kDaemonPidFile = "/var/run/varidaroza.pid";

pid_t PidInFile()
{
    std::ifstream in(kDaemonPidFile);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

pid_t LiveDaemon()
{
    const pid_t pid = PidInFile();
    // The pid > 0 test matters, because kill with 0 or a negative PID would reach a process group
    // instead of one process.
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

int Reap(pid_t pid, std::chrono::seconds timeout)
{
    int status = 0;
    if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
