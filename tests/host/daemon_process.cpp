#include "daemon_process.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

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
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

int Reap(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}
