// Log target that files every framework log message in the system log.
#ifndef HOST_LOG_SYSLOG_H
#define HOST_LOG_SYSLOG_H

#include <wx/log.h>
#include <wx/string.h>

#include <string>

class wxLogSyslog : public wxLog {
public:
    wxLogSyslog();
    explicit wxLogSyslog(const char* identity);
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

protected:
    // Takes the record before the framework adds its time and level prefix:
    // syslog stamps entries itself.
    void DoLogRecord(wxLogLevel level, const wxString& msg,
                     const wxLogRecordInfo& info) override;

private:
    void Open(const char* identity);

    wxString m_identity;
    // openlog keeps the pointer it was given, so these bytes must outlive
    // every syslog call of this target.
    std::string m_identityBytes;
};

#endif
