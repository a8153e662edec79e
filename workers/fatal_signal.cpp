#include "workers/fatal_signal.h"

#include "workers/entry_call.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Sanitizers install handlers of these signals themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVR_SANITIZED 1
#endif
#endif

namespace zq {

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Daemon facility, critical level.
const char kSyslogPriority[] = "<26>";

// Set on the main thread before any plugin runs; only read afterwards.
const char* g_program = "";
const char* g_syslogIdentity = nullptr;
int g_extraFd = -1;
const char* g_extraPrefix = "";
std::atomic<bool> g_reported{false};

// A line put together in place, without the heap or the C library's
// formatting, neither of which a signal handler may use.
class Line {
public:
    Line& operator<<(const char* text)
    {
        while (text != nullptr && *text != '\0' && m_size < sizeof(m_text))
            m_text[m_size++] = *text++;
        return *this;
    }
    Line& operator<<(unsigned long number)
    {
        char digits[24];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0 && m_size < sizeof(m_text))
            m_text[m_size++] = digits[--count];
        return *this;
    }
    const char* Data() const { return m_text; }
    size_t Size() const { return m_size; }

private:
    char m_text[1024];
    size_t m_size = 0;
};

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "SIGABRT";
    }
}

void AppendWhat(Line& line, int signal)
{
    line << "fatal signal " << SignalName(signal);
    if (const EntryCall* call = CurrentEntryCall())
        line << " in plugin " << call->plugin << ", in its " << call->entry;
    else
        line << " outside any plugin entry (in the core, or on a thread a plugin started)";
}

void WriteAll(int fd, const Line& line)
{
    const char* data = line.Data();
    size_t left = line.Size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// socket, connect and send may all be called here; the C library's syslog
// may not, and a connection kept from the start may have gone stale.
void SendToSyslog(int signal)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char path[] = "/dev/log";
    for (size_t n = 0; n < sizeof(path); ++n)
        address.sun_path[n] = path[n];
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        Line line;
        line << kSyslogPriority << g_syslogIdentity << "[" << static_cast<unsigned long>(getpid()) << "]: ";
        AppendWhat(line, signal);
        send(fd, line.Data(), line.Size(), MSG_NOSIGNAL);
    }
    close(fd);
}

void OnFatalSignal(int signal)
{
    const int savedErrno = errno;
    // One line, even when several threads fall at once.
    if (!g_reported.exchange(true)) {
        Line line;
        line << g_program << ": ";
        AppendWhat(line, signal);
        WriteAll(STDERR_FILENO, line << "\n");
        if (g_syslogIdentity != nullptr)
            SendToSyslog(signal);
        if (g_extraFd >= 0) {
            Line extra;
            extra << g_extraPrefix;
            AppendWhat(extra, signal);
            WriteAll(g_extraFd, extra << "\n");
        }
    }
    errno = savedErrno;
    // SA_RESETHAND gave the signal its default action back. Raised again, it
    // is blocked until this handler returns and then ends the process the
    // default way; a fault would recur at the same instruction anyway.
    raise(signal);
}

}  // namespace

void ReportFatalSignals(const char* program)
{
#ifdef DVR_SANITIZED
    (void)program;
#else
    g_program = program;
    struct sigaction action {};
    action.sa_handler = &OnFatalSignal;
    // Another fatal signal inside the handler ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESETHAND;
    for (int signal : kFatalSignals)
        sigaction(signal, &action, nullptr);
#endif
}

void AlsoReportFatalSignalsToSyslog(const char* identity) { g_syslogIdentity = identity; }

void AlsoReportFatalSignalsTo(int fd, const char* prefix)
{
    g_extraFd = fd;
    g_extraPrefix = prefix;
}

}  // namespace zq
