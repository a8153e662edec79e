// Tests of the real daemon: a private copy of the service, the system log
// received by the test, and whatever daemon the test started killed and
// reaped afterwards, with the machine's PID file it left.
#ifndef TESTS_HOST_DAEMON_FIXTURE_H
#define TESTS_HOST_DAEMON_FIXTURE_H

#include "staged_service.h"
#include "support/syslog_receiver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/types.h>

class DaemonTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The message `text` from process `pid`, so far or within the receiver's wait.
    std::optional<SyslogMessage> Logged(pid_t pid, const std::string& text);

    SyslogReceiver receiver;
    StagedService stage;
};

#endif
