// The syslog log target, in this process, read back from the receiver.
#include "host/log_syslog.h"
#include "support/syslog_receiver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

const int daemonFacility = LOG_DAEMON;  // already shifted: 3 << 3

// Lets a test hand records to the target the way the framework does,
// including levels the framework never passes on (fatal errors abort).
class ExposedLogSyslog : public wxLogSyslog {
public:
    using wxLogSyslog::wxLogSyslog;
    using wxLogSyslog::DoLogRecord;
};

class LogSyslogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Without a bound receiver nothing logged can be read back, so each test is skipped with
        // the receiver's reason instead of failing.
        if (!receiver.Bound())
            GTEST_SKIP() << receiver.Error();
    }

    // The message this process logged with `text`.
    std::optional<SyslogMessage> Logged(const std::string& text)
    {
        return receiver.WaitFor([&](const SyslogMessage& m) {
            // Matching both this process's PID and the exact text keeps out records from other
            // processes on the machine.
            return m.pid == getpid() && m.text == text;
        });
    }

    SyslogReceiver receiver;
};

struct LevelCase {
    const char* name;
    wxLogLevel level;
    int priority;
};

class LevelTest : public LogSyslogTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, LandsAtItsPriority)
{
    ExposedLogSyslog target("varidaroza");
    // The numeric level in the text makes each case's message unique, so one case cannot pick up
    // another's record.
    const std::string text = "level " + std::to_string(GetParam().level);
    // A default wxLogRecordInfo is enough, since only the priority, the text and the identity are
    // checked.
    target.DoLogRecord(GetParam().level, text, wxLogRecordInfo());

    const auto message = Logged(text);
    ASSERT_TRUE(message);
    // Facility and severity are combined by OR; for Error that is LOG_DAEMON | LOG_ERR, 24 | 3 =
    // 27.
    EXPECT_EQ(message->priority, daemonFacility | GetParam().priority);
    EXPECT_EQ(message->identity, "varidaroza");
}

// Several levels share one priority: Message, Info, Progress and User all expect LOG_INFO, while
// Debug and Trace both expect LOG_DEBUG.
INSTANTIATE_TEST_SUITE_P(AllLevels, LevelTest, testing::Values(
    LevelCase{"FatalError", wxLOG_FatalError, LOG_CRIT},
    LevelCase{"Error", wxLOG_Error, LOG_ERR},
    LevelCase{"Warning", wxLOG_Warning, LOG_WARNING},
    LevelCase{"Message", wxLOG_Message, LOG_INFO},
    LevelCase{"Status", wxLOG_Status, LOG_NOTICE},
    LevelCase{"Info", wxLOG_Info, LOG_INFO},
    LevelCase{"Debug", wxLOG_Debug, LOG_DEBUG},
    LevelCase{"Trace", wxLOG_Trace, LOG_DEBUG},
    LevelCase{"Progress", wxLOG_Progress, LOG_INFO},
    LevelCase{"User", wxLOG_User, LOG_INFO}),
    [](const testing::TestParamInfo<LevelCase>& param) { return param.param.name; });

// Through the framework's own functions, as the service logs.
TEST_F(LogSyslogTest, FrameworkFunctionsLogTheBareText)
{
    wxLogSyslog* target = new wxLogSyslog("varidaroza");
    // From here on, the framework's logging functions reach the syslog target; the target they had
    // before is kept so it can be put back.
    wxLog* previous = wxLog::SetActiveTarget(target);

    wxLogMessage("a message");
    wxLogWarning("a warning");
    wxLogError("an error");
    // errno is set just before wxLogSysError, so the logged text carries error 2 and its
    // description, as the expected list shows.
    errno = ENOENT;
    wxLogSysError("a system error");
    // The text goes in as an argument, not as the format, so its percent signs must reach the log
    // unchanged.
    wxLogMessage("%s", "100% sure, %s %d %n");

    // Putting the old target back returns ours, the one created above, so this line deletes it.
    delete wxLog::SetActiveTarget(previous);

    const struct {
        const char* text;
        int priority;
    } expected[] = {
        {"a message", LOG_INFO},
        {"a warning", LOG_WARNING},
        {"an error", LOG_ERR},
        {"a system error (error 2: No such file or directory)", LOG_ERR},
        {"100% sure, %s %d %n", LOG_INFO},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        const auto message = Logged(e.text);
        // ASSERT stops the loop at the first missing record, and SCOPED_TRACE names which text
        // that was.
        ASSERT_TRUE(message);
        EXPECT_EQ(message->priority, daemonFacility | e.priority);
    }
}

struct IdentityCase {
    const char* name;
    const char* given;  // nullptr: the default constructor
    // When this is true the constructor without arguments is used and `given` is ignored.
    bool useDefault;
    const char* logged;
};

class IdentityTest : public LogSyslogTest,
                     public testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, NamesTheSender)
{
    {
        // The target lives only inside this block, so it is destroyed before the record is looked
        // for.
        std::unique_ptr<ExposedLogSyslog> target =
            GetParam().useDefault ? std::make_unique<ExposedLogSyslog>()
                                  : std::make_unique<ExposedLogSyslog>(GetParam().given);
        target->DoLogRecord(wxLOG_Message, "who am I", wxLogRecordInfo());
    }
    const auto message = Logged("who am I");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->identity, GetParam().logged);
}

// Default and Null both pass no name, yet they expect different identities, which tells the two
// constructors apart.
INSTANTIATE_TEST_SUITE_P(Constructors, IdentityTest, testing::Values(
    IdentityCase{"Default", nullptr, true, "UNKNOWN"},
    IdentityCase{"Null", nullptr, false, ""},
    IdentityCase{"Given", "varidaroza", false, "varidaroza"}),
    [](const testing::TestParamInfo<IdentityCase>& param) { return param.param.name; });

}
