// Runs a piece of work in a child process, so that a plugin which crashes,
// ends its process or hangs takes down only the child.
#ifndef TOOLS_INSPECT_ISOLATED_RUN_H
#define TOOLS_INSPECT_ISOLATED_RUN_H

#include <chrono>
#include <functional>
#include <string>

// The child's side: tells the parent when a call into the plugin begins and
// ends, so that the parent can hold each call to the time limit.
class CallWatch {
public:
    explicit CallWatch(int fd) : m_fd(fd) {}
    // `what` names the call for the report, e.g. "Load".
    void Begin(const std::string& what);
    void End();
    // Hands the work's ExitStatus to the parent.
    bool Finish(int status);

private:
    bool Send(const std::string& message);
    int m_fd;
};

// One call into the plugin, watched for as long as the object lives.
class WatchedCall {
public:
    WatchedCall(CallWatch& watch, const std::string& what) : m_watch(watch) { m_watch.Begin(what); }
    ~WatchedCall() { m_watch.End(); }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    CallWatch& m_watch;
};

// The ExitStatus that `work` returned in the child. When a watched call runs
// longer than `limit`, the child is killed and the result is kHung; when the
// child died before it returned a status, kCrashed. Either is said on
// standard output.
int RunIsolated(const std::function<int(CallWatch&)>& work, std::chrono::milliseconds limit);

#endif
