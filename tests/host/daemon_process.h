// The daemon as tests meet it: the machine's one PID file, and the daemon as
// our child once its parents exit (the test process is a subreaper).
#ifndef TESTS_HOST_DAEMON_PROCESS_H
#define TESTS_HOST_DAEMON_PROCESS_H

#include <chrono>
#include <sys/types.h>

extern const char* const kDaemonPidFile;

// The PID the file names; 0 when there is none.
pid_t PidInFile();
// The PID the file names when that process is alive; 0 otherwise.
pid_t LiveDaemon();

// The exit status of our child `pid`, or -1 when it did not exit within
// `timeout` or not of its own accord.
int Reap(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60));

#endif
