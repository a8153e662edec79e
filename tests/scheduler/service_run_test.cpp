// The real service binary in the foreground, with a plain-C plugin that logs
// what it receives: the status report, the configuration and the first
// memory alarm reach it in that order, and core.xml beside the binary is
// rewritten in the core's own form.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;

namespace {

std::string ReadWhole(const fs::path& file)
{
    std::ifstream in(file.string());
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Index of the first line at or after `from` that starts with `prefix` and
// holds every one of `parts`; npos when none.
size_t FindLine(const std::vector<std::string>& lines, size_t from, const std::string& prefix,
                const std::vector<std::string>& parts)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) != 0)
            continue;
        bool all = true;
        for (const auto& part : parts)
            all = all && lines[i].find(part) != std::string::npos;
        if (all)
            return i;
    }
    return std::string::npos;
}

// The three deliveries, in order: status report, configuration, first alarm.
bool StartUpSeen(const std::vector<std::string>& lines)
{
    const size_t report = FindLine(lines, 0, "ioctl 2 ", {"<Modules>"});
    if (report == std::string::npos)
        return false;
    const size_t config = FindLine(lines, report + 1, "ioctl 2 ", {"<Memory ", "Throttling="});
    if (config == std::string::npos)
        return false;
    return FindLine(lines, config + 1, "write 4 ", {"<Memory ", "Time="}) != std::string::npos;
}

// A staged copy of the service with its own HOME, removed afterwards.
class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / fs::unique_path("dvr-scheduler-run-%%%%-%%%%");
        bin = root / "bin";
        home = root / "home";
        fs::create_directories(bin / "plugins");
        fs::create_directories(home);
        fs::copy_file(VARIDAROZA_EXE, bin / "varidaroza");
        fs::permissions(bin / "varidaroza", fs::add_perms | fs::owner_exe);
        fs::copy_file(C_EVENT_LOG_LIBRARY, bin / "plugins" / "event-log.so");
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0)
            close(input);
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Starts `<bin>/varidaroza -d` with standard input a pipe held open here.
    void Run()
    {
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        input = fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, (root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.compare(0, 5, "HOME=") != 0 && text.compare(0, 15, "EVENT_LOG_FILE=") != 0)
                env.push_back(text);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("EVENT_LOG_FILE=" + EventLog().string());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        const std::string exe = (bin / "varidaroza").string();
        std::string debug = "-d";
        char* argv[] = {const_cast<char*>(exe.c_str()), &debug[0], nullptr};

        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        ASSERT_EQ(0, spawned);
    }

    // The exit status, or -1 when the process died of a signal or had to be
    // killed after `timeout`.
    int Wait(std::chrono::seconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    fs::path EventLog() const { return root / "events.log"; }

    fs::path root, bin, home;
    pid_t pid = -1;
    int input = -1;
};

}  // namespace

TEST_F(ServiceRunTest, ForegroundRunDeliversStartUpDocumentsAndRewritesCoreXml)
{
    fs::ofstream(bin / "core.xml") << "<?xml version=\"1.0\"?>\n<Kelm Delta=\"4\" Owner=\"ops\">\n"
                                      "  <Memory ID=\"1\" Throttling=\"1\" Spare=\"x\" />\n"
                                      "  <Network Port=\"8000\" />\n</Kelm>\n";
    Run();
    ASSERT_GT(pid, 0);

    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = StartUpSeen(SplitLines(ReadWhole(EventLog())));
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "event log:\n" << ReadWhole(EventLog()) << "\nstderr:\n" << ReadWhole(root / "stderr");

    close(input);  // end of input stops the service
    input = -1;
    EXPECT_EQ(0, Wait(std::chrono::seconds(60))) << "stderr:\n" << ReadWhole(root / "stderr");

    const std::vector<std::string> lines = SplitLines(ReadWhole(EventLog()));
    const size_t config = FindLine(lines, 0, "ioctl 2 ", {"<Memory "});
    ASSERT_NE(std::string::npos, config);
    EXPECT_EQ("ioctl 2 <?xml ?><Kelm Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Kelm>",
              lines[config]);
    EXPECT_EQ("<?xml ?>\n<Kelm Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Kelm>\n",
              ReadWhole(bin / "core.xml"));
}
