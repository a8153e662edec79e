/*
 * Builds a throwaway stage in a fresh temporary directory: a copy of the service binary in a
 * subdirectory named by the caller, a private home and an unrelated directory to start from. The
 * three Run variants start the copy through ServiceProcess with different argv[0], PATH and
 * working directory, so a test can see how the service finds itself. Ready() holds only when the
 * copy succeeded. The destructor removes the whole stage.
 */
#include "staged_service.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

StagedService::StagedService(const std::string& binName)
{
    std::string pattern = (fs::temp_directory_path() / "varidaroza-host-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure m_root stays empty, so Ready() is false and
    // the destructor removes nothing.
    if (!mkdtemp(pattern.data()))
        return;
    m_root = fs::canonical(pattern);
    m_elsewhere = m_root / "elsewhere";
    m_home = m_root / "home";
    std::error_code error;
    // Errors from each step land in `error` unchecked; only the copy's result decides Ready().
    fs::create_directory(m_elsewhere, error);
    fs::create_directory(m_home, error);
    fs::create_directory(m_root / binName, error);
    // A copy rather than a link, so the service cannot find its way back to
    // the build directory.
    if (fs::copy_file(VARIDAROZA_EXE, m_root / binName / "varidaroza", error))
        m_bin = m_root / binName;
}

StagedService::~StagedService()
{
    std::error_code error;
    if (!m_root.empty())
        fs::remove_all(m_root, error);
}

// The runs start the service in the plain C locale, where file names with
// bytes beyond ASCII are easiest to lose.
std::vector<std::string> StagedService::Environment() const
{
    return {"HOME=" + m_home.string(), "PATH=/usr/bin:/bin", "LC_ALL=C"};
}

std::unique_ptr<ServiceProcess> StagedService::Run(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& wrapper,
                                                   const std::vector<std::string>& env) const
{
    // argv is wrapper, then the full path of the copy, then args; its first word is what gets
    // executed, so with no wrapper that is the copy itself.
    std::vector<std::string> argv = wrapper;
    argv.push_back(Exe().string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = env;
    // A stage setting is added only when `env` has no entry with its key; e.g. env {HOME=/x} keeps
    // that HOME and gains PATH and LC_ALL.
    for (const std::string& setting : Environment()) {
        const std::string key = setting.substr(0, setting.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; }))
            environment.push_back(setting);
    }
    return std::make_unique<ServiceProcess>(argv.front(), argv, environment, m_elsewhere.string());
}

std::unique_ptr<ServiceProcess> StagedService::RunFromParent(const std::vector<std::string>& args) const
{
    // argv[0] becomes "<binName>/<exe name>", relative to m_root, the working directory; the
    // executed path is still the full one.
    std::vector<std::string> argv{(m_bin.filename() / "varidaroza").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServiceProcess>(
        Exe().string(), argv,
        Environment(),
        m_root.string());
}

std::unique_ptr<ServiceProcess> StagedService::RunByName(const std::vector<std::string>& args) const
{
    // A bare argv[0]; the copy's directory sits in PATH between /usr/bin and /bin, as a shell
    // would have found it.
    std::vector<std::string> argv{"varidaroza"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServiceProcess>(
        Exe().string(), argv,
        std::vector<std::string>{"HOME=" + m_home.string(),
                                 "PATH=/usr/bin:" + m_bin.string() + ":/bin", "LC_ALL=C"},
        m_elsewhere.string());
}
