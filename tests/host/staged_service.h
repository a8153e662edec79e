// A private copy of the service for one test: the binary in a directory of
// its own, so the working directory the service picks is observable, and a
// HOME of its own, where the single-instance lock file lives.
#ifndef TESTS_HOST_STAGED_SERVICE_H
#define TESTS_HOST_STAGED_SERVICE_H

#include "service_process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class StagedService {
public:
    // `binName` names the binary's directory, so tests can try names that
    // are not ASCII.
    explicit StagedService(const std::string& binName = "bin");
    // Removes everything the test and the service left in the stage.
    ~StagedService();
    StagedService(const StagedService&) = delete;
    StagedService& operator=(const StagedService&) = delete;

    bool Ready() const { return !m_bin.empty(); }
    const std::filesystem::path& Bin() const { return m_bin; }
    std::filesystem::path Exe() const { return m_bin / "varidaroza"; }
    // A directory away from the binary to start the service from.
    const std::filesystem::path& Elsewhere() const { return m_elsewhere; }

    const std::filesystem::path& Root() const { return m_root; }
    const std::filesystem::path& Home() const { return m_home; }

    // What the runs below set in the test's environment: the private HOME,
    // a PATH that does not know the binary, the C locale.
    std::vector<std::string> Environment() const;

    // Starts the copy by its full path from Elsewhere(), through `wrapper`
    // (a program and its arguments, such as one that changes the user) when
    // one is given, with `env` (`KEY=value`) over the stage's environment.
    std::unique_ptr<ServiceProcess> Run(const std::vector<std::string>& args,
                                        const std::vector<std::string>& wrapper = {},
                                        const std::vector<std::string>& env = {}) const;
    // Starts it as a shell does for a bare name found through PATH.
    std::unique_ptr<ServiceProcess> RunByName(const std::vector<std::string>& args) const;
    // Starts it by a relative path with a directory part, from the binary's
    // parent directory, with no PATH entry that knows it.
    std::unique_ptr<ServiceProcess> RunFromParent(const std::vector<std::string>& args) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_bin;
    std::filesystem::path m_elsewhere;
    std::filesystem::path m_home;
};

#endif
