/*
 * Runs child processes to completion for the kit tests and gives each InstalledKit a fresh
 * installed copy of the build. The constructor makes a uniquely named scratch directory, installs
 * BUILD_DIR under its root with cmake --install and keeps the outcome in m_installed, which
 * Installed and InstallLog read. The destructor deletes the scratch directory and everything in
 * it.
 */
#include "installed_kit.h"

#include "service_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

Finished RunCommand(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::vector<std::string>& env, std::chrono::seconds timeout)
{
    ServiceProcess process(argv.at(0), argv, env, cwd.string());
    if (!process.Started())
        return {-1, "", "could not start " + argv.at(0)};
    const int status = process.Wait(timeout);
    return {status, process.Out(), process.Err()};
}

InstalledKit::InstalledKit()
{
    std::string pattern = (fs::temp_directory_path() / "varidaroza-kit-XXXXXX").string();
    // If mkdtemp fails, m_scratch stays empty and m_installed keeps status -1, so Installed() is
    // false and the destructor removes nothing.
    if (!mkdtemp(pattern.data()))
        return;
    m_scratch = fs::canonical(pattern);
    m_installed = RunCommand({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", Root().string()},
                             m_scratch);
}

InstalledKit::~InstalledKit()
{
    std::error_code error;
    if (!m_scratch.empty())
        fs::remove_all(m_scratch, error);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
