/*
 * Hands each framework log record to syslog under the daemon facility, tagged with the process id,
 * after mapping the framework level to a syslog priority.
 */
#include "host/log_syslog.h"

#include <syslog.h>

namespace {

// Message and Info both become LOG_INFO, while Status ranks higher as LOG_NOTICE.
int Priority(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError: return LOG_CRIT;
    case wxLOG_Error:      return LOG_ERR;
    case wxLOG_Warning:    return LOG_WARNING;
    case wxLOG_Message:    return LOG_INFO;
    case wxLOG_Status:     return LOG_NOTICE;
    case wxLOG_Info:       return LOG_INFO;
    case wxLOG_Debug:      return LOG_DEBUG;
    case wxLOG_Trace:      return LOG_DEBUG;
    default:               return LOG_INFO;  // progress and user levels
    }
}

}

wxLogSyslog::wxLogSyslog()
{
    Open("UNKNOWN");
}

wxLogSyslog::wxLogSyslog(const char* identity)
{
    // A null identity becomes empty, since a std::string cannot be built from null.
    Open(identity ? identity : "");
}

wxLogSyslog::~wxLogSyslog()
{
    closelog();
}

void wxLogSyslog::Open(const char* identity)
{
    m_identityBytes = identity;
    m_identity = wxString::FromUTF8(identity);
    // LOG_CONS sends a message to the console when the system logger cannot take it.
    openlog(m_identityBytes.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg,
                              const wxLogRecordInfo&)
{
    // The text is data: a percent sign in it must not act as a format.
    syslog(Priority(level), "%s", msg.utf8_string().c_str());
}
