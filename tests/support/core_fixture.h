// What core tests share: a staging directory laid out like an installed
// service, a capture of the framework log, and a core built on both.
#ifndef TESTS_SUPPORT_CORE_FIXTURE_H
#define TESTS_SUPPORT_CORE_FIXTURE_H

#include "core/dvrcore.h"
#include "support/probe_host.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A fresh directory with "plugins" and "protected-plugins", made the working
// directory for the object's life; removed with everything in it afterwards.
class StagingDir {
public:
    StagingDir();
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    const std::string& Path() const { return m_path; }
    // The service executable's name in this directory (no such file needed).
    std::string ExePath() const { return m_path + "/varidaroza"; }
    // Copies a library into a subdirectory under fileName (a real copy, so
    // each one loads as a plugin of its own); returns the new path.
    std::string AddPlugin(const std::string& subdir, const std::string& fileName,
                          const std::string& library = PROBE_LIBRARY) const;
    std::string ReadFile(const std::string& name) const;
    void WriteFile(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
    std::string m_previousDir;
};

// Keeps every framework log record with its level while installed.
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;
    std::vector<std::pair<wxLogLevel, std::string>> Records() const;
    bool Contains(wxLogLevel level, const std::string& text) const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<wxLogLevel, std::string>> m_records;
    wxLog* m_previous;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A probe behaviour with the given identifier, subscribed to nothing.
    static ProbeBehaviour Probe(uint64_t id);
    // Stages a copy of the probe library as plugins/`name`, behaving so.
    void AddProbe(const std::string& name, const ProbeBehaviour& behaviour);
    dvrcore& Core();
    void Start();
    void Stop();

    StagingDir staging;
    LogCapture log;
    std::unique_ptr<dvrcore> core;
    bool started = false;
    std::vector<std::string> probes;  // the names added, in order
};

#endif
