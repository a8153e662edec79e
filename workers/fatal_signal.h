// One line that names the plugin entry a fatal signal struck in, so that a
// crash inside a plugin does not end the service without a word of whose.
#ifndef WORKERS_FATAL_SIGNAL_H
#define WORKERS_FATAL_SIGNAL_H

namespace zq {

// Installs, once, handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
// The first of them writes one line to standard error, "<program>: fatal
// signal SIGSEGV in plugin x.so, in its Write", or says that the thread was
// in no plugin entry, and then lets the signal take its default course, so
// that a core dump is still made; it never ends or resumes the process
// itself. `program` must stay in place for the life of the process.
// Sanitizer builds keep their own handlers, which report more: false there.
bool ReportFatalSignals(const char* program);
// The daemon, whose standard error goes nowhere: the line also goes to the
// system log under `identity` (kept in place by the caller), at critical
// level. The handler opens its own socket to the log at the time, since the
// C library's syslog() may not be called from a signal handler.
void AlsoReportFatalSignalsToSyslog(const char* identity);
// varidaroza-inspect: the line, after `prefix` and without the program's
// name, also goes to `fd`.
void AlsoReportFatalSignalsTo(int fd, const char* prefix);

}  // namespace zq

#endif
