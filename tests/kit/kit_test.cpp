// The installation as its users meet it: a plugin author builds a plugin
// outside this tree against the installed kit, an operator runs the
// installed service with the installed example plugins, a packager builds
// the Debian package.
#include "installed_kit.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The file names of the example plugins, from the build.
std::vector<std::string> ExamplePlugins()
{
    std::vector<std::string> names;
    std::istringstream list(EXAMPLE_PLUGINS);
    for (std::string name; std::getline(list, name, ',');)
        names.push_back(name);
    return names;
}

// The shell blocks of one section of the guide, in order.
std::vector<std::string> ShellBlocks(const std::string& guide, const std::string& heading)
{
    const size_t start = guide.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        return {};
    const std::string section = guide.substr(start, guide.find("\n## ", start + 1) - start);
    std::vector<std::string> blocks;
    const std::string open = "```sh\n";
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
        at += open.size();
        const size_t close = section.find("```\n", at);
        blocks.push_back(section.substr(at, close - at));
        at = close;
    }
    return blocks;
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

class KitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kit.Installed()) << kit.InstallLog(); }

    // The installed inspection tool must take the plugin as the service would.
    void ExpectAccepted(const fs::path& plugin, const std::string& identifier = "0x00007E57")
    {
        const Finished inspected =
            RunCommand({(kit.Root() / "bin" / "varidaroza-inspect").string(), plugin.string()}, kit.Scratch());
        EXPECT_EQ(inspected.status, 0) << plugin << "\n" << inspected.out << inspected.err;
        if (!identifier.empty()) {
            EXPECT_NE(inspected.out.find("identifier: " + identifier + "\n"), std::string::npos) << inspected.out;
        }
    }

    InstalledKit kit;
};

TEST_F(KitTest, FindPackageBuildsAPluginOutsideTheTree)
{
    const fs::path build = kit.Scratch() / "outside";
    const Finished configured = RunCommand({CMAKE_COMMAND_PATH, "-S", OUTSIDE_PROJECT, "-B", build.string(),
                                            "-DCMAKE_PREFIX_PATH=" + kit.Root().string()},
                                           kit.Scratch());
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    // The package found is the installed one, not one from elsewhere.
    EXPECT_NE(ReadFile(build / "CMakeCache.txt")
                  .find("dvrplugin_DIR:PATH=" + (kit.Root() / "share/cmake/dvrplugin").string() + "\n"),
              std::string::npos);

    const Finished built = RunCommand({CMAKE_COMMAND_PATH, "--build", build.string()}, kit.Scratch());
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ExpectAccepted(build / "outside_plugin.so");
}

TEST_F(KitTest, PkgConfigBuildsAPluginOutsideTheTree)
{
    const Finished flags = RunCommand({PKG_CONFIG, "--cflags", "dvrplugin"}, kit.Scratch(),
                                      {"PKG_CONFIG_PATH=" + (kit.Root() / "share/pkgconfig").string()});
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-I" + kit.Root().string() + "/"), std::string::npos) << flags.out;

    const fs::path plugin = kit.Scratch() / "outside_plugin.so";
    std::vector<std::string> compile{C_COMPILER, "-shared", "-fPIC", "-o", plugin.string()};
    for (const auto& flag : Words(flags.out))
        compile.push_back(flag);
    compile.push_back(OUTSIDE_PROJECT "/plugin.c");
    const Finished built = RunCommand(compile, kit.Scratch());
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ExpectAccepted(plugin);
}

// An author's first steps, taken from the installed guide itself: the
// template and the examples, copied out of the kit, built with CMake and
// with pkg-config against the kit under a prefix of its own.
TEST_F(KitTest, GuideCommandsBuildTheTemplateAndTheExamples)
{
    const std::vector<std::string> blocks = ShellBlocks(
        ReadFile(kit.Root() / "share/doc/varidaroza/plugin-guide.md"), "Building against the installed kit");
    ASSERT_EQ(blocks.size(), 3u);
    const fs::path work = kit.Scratch() / "author";
    fs::create_directory(work);
    for (const auto& block : blocks) {
        const Finished ran = RunCommand({"/bin/sh", "-e", "-c", block}, work, {"PREFIX=" + kit.Root().string()});
        ASSERT_EQ(ran.status, 0) << block << ran.out << ran.err;
    }
    // CMake found this kit, not another one.
    for (const char* cache : {"my-plugin/build/CMakeCache.txt", "examples/build/CMakeCache.txt"})
        EXPECT_NE(ReadFile(work / cache).find("dvrplugin_DIR:PATH=" + (kit.Root() / "share/cmake/dvrplugin").string() +
                                              "\n"),
                  std::string::npos)
            << cache;

    ExpectAccepted(work / "my-plugin/build/my_plugin.so", "0x00020001");
    ExpectAccepted(work / "my-plugin/my_plugin.so", "0x00020001");
    for (const auto& name : ExamplePlugins()) {
        ExpectAccepted(work / "examples/build" / name, "");
        ExpectAccepted(work / "examples" / name, "");
    }
}

TEST_F(KitTest, InstalledServiceRunsTheInstalledExamples)
{
    EXPECT_TRUE(fs::is_empty(kit.ServiceDir() / "protected-plugins"));
    for (const auto& name : ExamplePlugins())
        EXPECT_TRUE(fs::is_regular_file(kit.ServiceDir() / "plugins" / name)) << name;

    const fs::path exe = kit.ServiceDir() / "varidaroza";
    fs::create_directory(kit.Scratch() / "home");
    ServiceProcess service(exe.string(), {exe.string(), "-d"},
                           {"HOME=" + (kit.Scratch() / "home").string(), "PATH=/usr/bin:/bin"},
                           kit.Scratch().string());
    ASSERT_TRUE(service.WaitForOutput("press any key to stop the core")) << service.Out() << service.Err();
    const std::string report = ReadFile(kit.ServiceDir() / "plugins.xml");
    EXPECT_EQ(service.Wait(), 0) << service.Err();

    // Only plugins that loaded carry a load time.
    for (const auto& name : ExamplePlugins())
        EXPECT_TRUE(std::regex_search(report, std::regex("<Plugin [^>]*Filename=\"" + name + "\"[^>]*LoadTime=")))
            << name << " in\n" << report;
    EXPECT_EQ(report.find("not loaded"), std::string::npos) << report;
}

TEST_F(KitTest, UnitStartsTheInstalledService)
{
    const std::string unit = ReadFile(kit.Root() / "lib/systemd/system/varidaroza.service");
    for (const std::string line : {"Type=forking\n", "PIDFile=/var/run/varidaroza.pid\n", "KillSignal=SIGTERM\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    EXPECT_NE(unit.find("ExecStart=" + (kit.ServiceDir() / "varidaroza").string() + "\n"), std::string::npos)
        << unit;
}

TEST_F(KitTest, DebianPackageHoldsTheInstallationUnderUsr)
{
    const fs::path packages = kit.Scratch() / "packages";
    const Finished packed = RunCommand(
        {CPACK_COMMAND_PATH, "-G", "DEB", "-B", packages.string(), "--config", BUILD_DIR "/CPackConfig.cmake"},
        kit.Scratch());
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(packages))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_EQ(deb.filename().string().rfind("varidaroza_" VARIDAROZA_VERSION "_", 0), 0u) << packed.out;

    const Finished contents = RunCommand({DPKG_DEB, "--contents", deb.string()}, kit.Scratch());
    std::vector<std::string> files{
        "./usr/lib/varidaroza/varidaroza", "./usr/lib/varidaroza/protected-plugins/",
        "./usr/bin/varidaroza-inspect", "./usr/include/dvrplugin.h", "./usr/include/dvrplugin_helpers.h",
        "./usr/share/pkgconfig/dvrplugin.pc", "./usr/share/doc/varidaroza/plugin-template/plugin.c",
        "./usr/share/doc/varidaroza/examples/examples.h",
        "./usr/share/cmake/dvrplugin/dvrpluginConfig.cmake", "./usr/lib/systemd/system/varidaroza.service"};
    for (const auto& name : ExamplePlugins())
        files.push_back("./usr/lib/varidaroza/plugins/" + name);
    for (const auto& file : files)
        EXPECT_NE(contents.out.find(" " + file + "\n"), std::string::npos) << file << " in\n" << contents.out;

    const Finished depends = RunCommand({DPKG_DEB, "--field", deb.string(), "Depends"}, kit.Scratch());
    for (const char* library : {"libwxbase3.2-1", "libdaemon0", "libboost-filesystem1.74.0",
                                "libtcmalloc-minimal4", "libtinyxml2.6.2v5"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;

    const fs::path unpacked = kit.Scratch() / "unpacked";
    ASSERT_EQ(RunCommand({DPKG_DEB, "--extract", deb.string(), unpacked.string()}, kit.Scratch()).status, 0);
    EXPECT_NE(ReadFile(unpacked / "usr/lib/systemd/system/varidaroza.service")
                  .find("ExecStart=/usr/lib/varidaroza/varidaroza\n"),
              std::string::npos);
}

}  // namespace
