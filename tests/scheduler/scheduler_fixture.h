// A core running on a fake host, watched by one probe plugin that takes
// every event, so a test sees the log lines, alarms and broadcasts the core
// sends, in the order the plugins get them.
#ifndef TESTS_SCHEDULER_SCHEDULER_FIXTURE_H
#define TESTS_SCHEDULER_SCHEDULER_FIXTURE_H

#include "fake_system.h"
#include "support/core_fixture.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// core.xml with the memory watch switched off: the scheduler then sends no
// alarm and never samples, so the test's own calls are the only senders.
extern const char* const kThrottlingOff;
// How Sync() shows the two throttling messages.
extern const char* const kLowLine;
extern const char* const kClearLine;

// The lines that begin with one of the prefixes, in order.
Lines Only(const Lines& lines, std::initializer_list<const char*> prefixes);

// The printed alarm document, as Sync() shows it.
std::string AlarmLine(int throttling, const std::string& time);
// The printed configuration document, as a broadcast carries it.
std::string ConfigBroadcast(int throttling);
// The configuration document as the core saves it.
std::string ConfigFile(int throttling);

class SchedulerTest : public CoreTest {
protected:
    static const char* const kWatch;
    static const uint64_t kWatchId = 0x10;

    // Writes core.xml (removes it for nullopt), adds the watching plugin,
    // starts the core on the fake host and waits for the scheduler's
    // core.xml broadcast, whose text it returns. Later Syncs report only
    // what came after that broadcast.
    std::string StartCore(const std::optional<std::string>& coreXml);

    // Raises a marker event and waits until the watcher has it; returns what
    // the core sent the watcher since the previous Sync, one line each:
    // "log <text>", "alarm <document>", "broadcast <document>", or
    // "write <flags> <eventId> <payload>" for anything else.
    Lines Sync();

    FakeSystem system;

private:
    uint64_t m_lastSeen = 0;
    int m_marks = 0;
};

#endif
