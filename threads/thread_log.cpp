#include "thread_log.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <mutex>

namespace zq {

namespace {

// Hands each line to whatever the main thread's target is at the time, one
// line at a time, so that targets written for one thread stay safe.
class ToMainTarget : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Off the main thread the framework names the main target only when
        // the thread has none of its own.
        wxLog* own = wxLog::SetThreadActiveTarget(nullptr);
        wxLog* main = wxLog::GetActiveTarget();
        wxLog::SetThreadActiveTarget(own);
        if (main != nullptr && main != this)
            main->LogRecord(level, msg, info);
    }

private:
    std::mutex m_mutex;
};

}  // namespace

void LogPromptlyFromThisThread()
{
    // Never destroyed: a plugin's thread may log while the process ends.
    static ToMainTarget& toMain = *new ToMainTarget;
    thread_local bool routed = false;
    if (routed)
        return;
    routed = true;
    if (wxThread::IsMain())
        return;
    // The framework builds its bookkeeping of thread targets on first use,
    // and not safely from two threads at once.
    static std::mutex firstUse;
    std::lock_guard<std::mutex> lock(firstUse);
    wxLog::SetThreadActiveTarget(&toMain);
}

}  // namespace zq
