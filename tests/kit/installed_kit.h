// The build tree installed with `cmake --install` under a scratch directory
// of the test's own, and a way to run the commands a user would run on it.
#ifndef TESTS_KIT_INSTALLED_KIT_H
#define TESTS_KIT_INSTALLED_KIT_H

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct Finished {
    int status; // exit status; -1 after a signal or a timeout
    std::string out;
    std::string err;
};

// Runs argv[0] with argv in `cwd`, with the test's environment plus `env`
// (KEY=value entries that override it), input closed, to its end.
Finished RunCommand(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    const std::vector<std::string>& env = {},
                    std::chrono::seconds timeout = std::chrono::seconds(300));

class InstalledKit {
public:
    // Installs BUILD_DIR under Scratch()/root.
    InstalledKit();
    // Removes the scratch directory with everything in it.
    ~InstalledKit();
    InstalledKit(const InstalledKit&) = delete;
    InstalledKit& operator=(const InstalledKit&) = delete;

    bool Installed() const { return m_installed.status == 0; }
    // What the install printed, for failure messages.
    std::string InstallLog() const { return m_installed.out + m_installed.err; }

    // A directory for the test's own files, outside the installation.
    const std::filesystem::path& Scratch() const { return m_scratch; }
    // The install prefix.
    std::filesystem::path Root() const { return m_scratch / "root"; }
    // Where the service and its plugin directories are.
    std::filesystem::path ServiceDir() const { return Root() / "lib" / "varidaroza"; }

private:
    std::filesystem::path m_scratch;
    Finished m_installed{-1, "", ""};
};

std::string ReadFile(const std::filesystem::path& path);

#endif
