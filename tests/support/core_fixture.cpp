/*
 * Sets up the scaffolding the core tests share. StagingDir makes a unique temporary directory,
 * moves the process into it and removes it again at the end. LogCapture makes itself the active
 * wxLog target and collects each record under a mutex. CoreTest creates its dvrcore lazily from
 * the staged executable path, then starts and stops it. Stop acts only once per Start, so a test
 * that already stopped the core leaves TearDown only the destruction.
 */
#include "support/core_fixture.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = boost::filesystem;

StagingDir::StagingDir()
{
    m_previousDir = fs::current_path().string();
    // Each % in the pattern becomes a random hex digit, so separate test processes get directories
    // of their own.
    m_path = (fs::temp_directory_path() / fs::unique_path("dvrcore-test-%%%%-%%%%-%%%%")).string();
    fs::create_directories(m_path + "/plugins");
    fs::create_directories(m_path + "/protected-plugins");
    // From here on, relative paths resolve inside the stage until the destructor switches back.
    fs::current_path(m_path);
}

StagingDir::~StagingDir()
{
    // The error-code overloads keep the destructor from throwing when the old directory or the
    // stage cannot be reached.
    boost::system::error_code ignored;
    fs::current_path(m_previousDir, ignored);
    fs::remove_all(m_path, ignored);
}

std::string StagingDir::AddPlugin(const std::string& subdir, const std::string& fileName,
                                  const std::string& library) const
{
    const fs::path target = fs::path(m_path) / subdir / fileName;
    fs::create_directories(target.parent_path());
    // Overwriting lets a test stage the same file name a second time without failing.
    fs::copy_file(library, target, fs::copy_options::overwrite_existing);
    return target.string();
}

std::string StagingDir::ReadFile(const std::string& name) const
{
    std::ifstream in(fs::path(m_path) / name);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void StagingDir::WriteFile(const std::string& name, const std::string& content) const
{
    std::ofstream(fs::path(m_path) / name) << content;
}

LogCapture::LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}

LogCapture::~LogCapture() { wxLog::SetActiveTarget(m_previous); }

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.emplace_back(level, std::string(msg.utf8_str()));
}

std::vector<std::pair<wxLogLevel, std::string>> LogCapture::Records() const
{
    // Flushing first pushes out anything wxLog still buffers, so records logged just before this
    // call are included.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

bool LogCapture::Contains(wxLogLevel level, const std::string& text) const
{
    for (const auto& record : Records()) {
        if (record.first == level && record.second == text)
            return true;
    }
    return false;
}

void CoreTest::SetUp() { Probes().Reset(); }

void CoreTest::TearDown()
{
    // The core is stopped before it is destroyed; Stop does nothing if it was never started or was
    // already stopped.
    Stop();
    core.reset();
}

ProbeBehaviour CoreTest::Probe(uint64_t id)
{
    ProbeBehaviour behaviour;
    behaviour.id = id;
    return behaviour;
}

void CoreTest::AddProbe(const std::string& name, const ProbeBehaviour& behaviour)
{
    staging.AddPlugin("plugins", name);
    Probes().Set(name, behaviour);
    probes.push_back(name);
}

dvrcore& CoreTest::Core()
{
    // Created on first use, so a test can configure the core before calling Start.
    if (!core)
        core = std::make_unique<dvrcore>(wxFileName(wxString(staging.ExePath().c_str(), *wxConvFileName)));
    return *core;
}

void CoreTest::Start()
{
    ASSERT_TRUE(Core().Start());
    started = true;
}

void CoreTest::Stop()
{
    if (started)
        core->Stop();
    started = false;
}
