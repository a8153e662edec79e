// Runs a piece of work in a child process, so that a plugin which crashes,
// ends its process or hangs takes down only the child.
#ifndef TOOLS_INSPECT_ISOLATED_RUN_H
#define TOOLS_INSPECT_ISOLATED_RUN_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The child's side: tells the parent when a call into the plugin begins and
// ends, so that the parent can hold each call to the time limit, and hands
// it whatever else the work has to report. Any thread may use it.
class CallWatch {
public:
    explicit CallWatch(int fd) : m_fd(fd) {}
    // `what` names the call for the report, e.g. "Load".
    void Begin(const std::string& what);
    void End();
    // Hands the work's ExitStatus to the parent.
    bool Finish(int status);
    // A line of the work's own, marked with `kind`, a letter other than B,
    // E and R; cut short to fit one atomic write, without line breaks.
    void Tell(char kind, const std::string& text);
    // The pipe, for the report of a fatal signal.
    int Fd() const { return m_fd; }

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

// How the child ended.
struct IsolatedRun {
    int status = 0;                     // the work's ExitStatus, or kHung, kCrashed or kFailed
    std::optional<std::string> hungIn;  // with kHung: the call that outlasted the limit
    std::string ending;                 // with kCrashed: how the process ended, in words
};

// Runs `work` in a child process. When a watched call runs longer than
// `limit`, the child is killed and the status is kHung; when the child died
// before it returned a status, kCrashed. `told` gets each line the work
// Tell()s, kind first, in order. Prints nothing.
IsolatedRun RunIsolated(const std::function<int(CallWatch&)>& work, std::chrono::milliseconds limit,
                        const std::function<void(const std::string&)>& told = {});
// The plain inspection's words for a hung or crashed child: "hung: ..." or
// "crashed with signal ...", on standard output.
void PrintEnding(const IsolatedRun& run, std::chrono::milliseconds limit);

#endif
