#include "workers/fatal_signal.h"

#include "workers/entry_call.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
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
#ifdef DVR_SANITIZED
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

namespace zq {

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Daemon facility, critical level.
const char kSyslogPriority[] = "<26>";

// Set on the main thread before any plugin runs; only read afterwards.
const char* g_program = "";
const char* g_syslogIdentity = nullptr;
long g_utcOffsetSeconds = 0;  // of local time, when the log was asked for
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
    // Two digits, with a leading zero or `pad`.
    Line& TwoDigits(unsigned long number, const char* pad = "0")
    {
        if (number < 10)
            *this << pad;
        return *this << number;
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

// The local time as the system log stamps it, "Mon DD HH:MM:SS", worked out
// by arithmetic alone (localtime may not be called here), with the offset to
// UTC found when the log was asked for.
void AppendTimestamp(Line& line)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long long local = static_cast<long long>(time(nullptr)) + g_utcOffsetSeconds;
    const long long days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    const long long second = local - days * 86400;
    // Month and day of `days` since 1970-01-01, in the proleptic Gregorian
    // calendar (years counted from March, so that leap days come last).
    const long long shifted = days + 719468;
    const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const long long dayOfEra = shifted - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    line << kMonths[month - 1] << " ";
    line.TwoDigits(static_cast<unsigned long>(day), " ") << " ";
    line.TwoDigits(static_cast<unsigned long>(second / 3600)) << ":";
    line.TwoDigits(static_cast<unsigned long>(second / 60 % 60)) << ":";
    line.TwoDigits(static_cast<unsigned long>(second % 60)) << " ";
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
        line << kSyslogPriority;
        AppendTimestamp(line);
        line << g_syslogIdentity << "[" << static_cast<unsigned long>(getpid()) << "]: ";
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

bool ReportFatalSignals(const char* program)
{
    if (kSanitized)
        return false;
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
    return true;
}

void AlsoReportFatalSignalsToSyslog(const char* identity)
{
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr)
        g_utcOffsetSeconds = local.tm_gmtoff;
    g_syslogIdentity = identity;
}

void AlsoReportFatalSignalsTo(int fd, const char* prefix)
{
    g_extraFd = fd;
    g_extraPrefix = prefix;
}

}  // namespace zq
