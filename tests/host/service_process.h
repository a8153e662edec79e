// Runs the service binary as a child process with pipes on its standard
// streams, so a test can hold its input open and read what it printed.
#ifndef TESTS_HOST_SERVICE_PROCESS_H
#define TESTS_HOST_SERVICE_PROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

class ServiceProcess {
public:
    // Runs `exe` with `argv` (argv[0] included) in `cwd`, with the test's
    // environment plus the `KEY=value` entries of `env`, which override it.
    ServiceProcess(const std::string& exe, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const std::string& cwd);
    // Kills a child that was never waited for, so no test leaves one behind.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Reads until standard output contains `text`; false at end of output
    // or after `timeout`.
    bool WaitForOutput(const std::string& text,
                       std::chrono::seconds timeout = std::chrono::seconds(60));
    // The same for standard error.
    bool WaitForError(const std::string& text,
                      std::chrono::seconds timeout = std::chrono::seconds(60));
    // End of input, the service's cue to stop in the foreground.
    void CloseInput();
    // Closes input, reads both streams to their end and reaps the child.
    // The exit status, or -1 when it died of a signal or outlived `timeout`
    // (and was killed).
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(90));

    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }

private:
    // Reads what is available within `until`; false when both streams ended.
    bool Pump(std::chrono::steady_clock::time_point until);
    bool WaitFor(const std::string& stream, const std::string& text, std::chrono::seconds timeout);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

#endif
