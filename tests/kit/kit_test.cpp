// The installation as its users meet it: a plugin author builds a plugin
// outside this tree against the installed kit, an operator runs the
// installed service with the installed example plugins, a packager builds
// the Debian packages.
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
    // EXAMPLE_PLUGINS is a comma-separated list; getline splits it at each comma, so "a.so,b.so"
    // gives two names and an empty list gives none.
    std::vector<std::string> names;
    std::istringstream list(EXAMPLE_PLUGINS);
    for (std::string name; std::getline(list, name, ',');)
        names.push_back(name);
    return names;
}

// The shell blocks of one section of the guide, in order.
std::vector<std::string> ShellBlocks(const std::string& guide, const std::string& heading)
{
    // The section starts at a line reading "## " plus the heading and runs to the next line
    // starting "## "; a "### " subheading does not end it. With no later heading, find returns
    // npos and substr takes the rest of the guide; a missing heading gives no blocks, which the
    // caller's count check catches.
    const size_t start = guide.find("\n## " + heading + "\n");
    if (start == std::string::npos)
        return {};
    const std::string section = guide.substr(start, guide.find("\n## ", start + 1) - start);
    std::vector<std::string> blocks;
    const std::string open = "```sh\n";
    // A block is the text between a "```sh" line and the next "```" line; at moves to that closing
    // fence before the next search, so fences of other languages are skipped and no block is read
    // twice.
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
        at += open.size();
        const size_t close = section.find("```\n", at);
        blocks.push_back(section.substr(at, close - at));
        at = close;
    }
    return blocks;
}

// RunCommand starts programs without a shell, so pkg-config's output is split here into separate
// compiler arguments.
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
    // kit is a fixture member, so each test installs the build afresh into a scratch directory of
    // its own; a failed install stops the test and shows the install's output.
    void SetUp() override { ASSERT_TRUE(kit.Installed()) << kit.InstallLog(); }

    // The installed inspection tool must take the plugin as the service would.
    void ExpectAccepted(const fs::path& plugin, const std::string& identifier = "0x00007E57")
    {
        // The installed tool is run, not the build tree's. An empty identifier skips the
        // identifier check, for plugins whose identifier the caller does not fix.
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
    // CMAKE_PREFIX_PATH set to the install prefix is the only hint the configure step gets.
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
    // PKG_CONFIG_PATH comes in through RunCommand's env entries; the flags must name an include
    // directory under the kit root.
    const Finished flags = RunCommand({PKG_CONFIG, "--cflags", "dvrplugin"}, kit.Scratch(),
                                      {"PKG_CONFIG_PATH=" + (kit.Root() / "share/pkgconfig").string()});
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-I" + kit.Root().string() + "/"), std::string::npos) << flags.out;

    const fs::path plugin = kit.Scratch() / "outside_plugin.so";
    // The plugin is compiled by hand as a shared, position-independent object: compiler, output,
    // pkg-config's flags, then the source.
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
    // The section must hold exactly three shell blocks. Each runs under sh -e, so any failing
    // command fails its block, in the same work directory with PREFIX set, so later blocks use
    // what earlier ones left.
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

    // Each plugin is checked twice: once in its build directory and once beside its sources, the
    // two places the guide's builds leave it.
    ExpectAccepted(work / "my-plugin/build/my_plugin.so", "0x00020001");
    ExpectAccepted(work / "my-plugin/my_plugin.so", "0x00020001");
    for (const auto& name : ExamplePlugins()) {
        ExpectAccepted(work / "examples/build" / name, "");
        ExpectAccepted(work / "examples" / name, "");
    }
}

// As the package lays it out: the program read-only under the prefix, the
// plugins in a state directory of their own, the service started through a
// link there to the program.
TEST_F(KitTest, InstalledServiceRunsThroughALinkInItsStateDirectory)
{
    // The installed service directory must hold no plugin directories; the test makes the packaged
    // layout itself: a state directory with both plugin directories and a symbolic link to the
    // installed program.
    EXPECT_FALSE(fs::exists(kit.ServiceDir() / "plugins"));
    EXPECT_FALSE(fs::exists(kit.ServiceDir() / "protected-plugins"));
    const fs::path state = kit.Scratch() / "state";
    fs::create_directories(state / "plugins");
    fs::create_directories(state / "protected-plugins");
    fs::create_symlink(kit.ServiceDir() / "varidaroza", state / "varidaroza");
    for (const auto& name : ExamplePlugins())
        EXPECT_TRUE(fs::copy_file(kit.ServiceDir() / "examples" / name, state / "plugins" / name)) << name;

    const fs::path exe = state / "varidaroza";
    fs::create_directory(kit.Scratch() / "home");
    // The service starts through the link and in the scratch directory, so neither its working
    // directory nor the program's real directory is the state directory.
    ServiceProcess service(exe.string(), {exe.string(), "-d"},
                           {"HOME=" + (kit.Scratch() / "home").string(), "PATH=/usr/bin:/bin"},
                           kit.Scratch().string());
    ASSERT_TRUE(service.WaitForOutput("press any key to stop the core")) << service.Out() << service.Err();
    const std::string report = ReadFile(state / "plugins.xml");
    EXPECT_EQ(service.Wait(), 0) << service.Err();

    // Only plugins that loaded carry a load time.
    for (const auto& name : ExamplePlugins())
        EXPECT_TRUE(std::regex_search(report, std::regex("<Plugin [^>]*Filename=\"" + name + "\"[^>]*LoadTime=")))
            << name << " in\n" << report;
    EXPECT_EQ(report.find("not loaded"), std::string::npos) << report;
    EXPECT_TRUE(fs::exists(state / "core.xml"));
    EXPECT_FALSE(fs::exists(kit.ServiceDir() / "plugins.xml"));
}

TEST_F(KitTest, UnitStartsTheServiceFromItsStateDirectoryUnderSupervision)
{
    // These are substring checks; the Documentation line carries this install's scratch prefix,
    // whereas the packaged unit checked in DebianPackagesKeepTheExamplesApart carries /usr.
    const std::string unit = ReadFile(kit.Root() / "lib/systemd/system/varidaroza.service");
    const std::vector<std::string> lines{
        "Type=forking\n", "PIDFile=/run/varidaroza.pid\n", "KillSignal=SIGTERM\n",
        "ExecStart=/var/lib/varidaroza/varidaroza\n", "Environment=HOME=/var/lib/varidaroza\n",
        "Restart=on-failure\n", "WatchdogSec=30s\n", "NotifyAccess=main\n", "ProtectSystem=strict\n",
        "StateDirectory=varidaroza\n", "ReadWritePaths=/run\n",
        "Documentation=file:" + (kit.Root() / "share/doc/varidaroza/operations.md").string() + "\n"};
    for (const auto& line : lines)
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
}

TEST_F(KitTest, DebianPackagesKeepTheExamplesApart)
{
    const fs::path packages = kit.Scratch() / "packages";
    const Finished packed = RunCommand(
        {CPACK_COMMAND_PATH, "-G", "DEB", "-B", packages.string(), "--config", BUILD_DIR "/CPackConfig.cmake"},
        kit.Scratch());
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    // The file names of the packages made, which end in the architecture.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(packages))
        made.push_back(entry.path().filename().string());
    // A file matches when it starts with name, an underscore, VARIDAROZA_VERSION and another
    // underscore and has the given extension, so the service lookup cannot match the examples
    // package, whose name goes on with a hyphen; no match gives an empty path.
    const auto package = [&](const std::string& name, const std::string& extension) {
        for (const auto& file : made)
            if (file.rfind(name + "_" VARIDAROZA_VERSION "_", 0) == 0 && fs::path(file).extension() == extension)
                return packages / file;
        return fs::path();
    };
    const fs::path service = package("varidaroza", ".deb");
    const fs::path examples = package("varidaroza-examples", ".deb");
    ASSERT_FALSE(service.empty()) << packed.out;
    ASSERT_FALSE(examples.empty()) << packed.out;
    EXPECT_FALSE(package("varidaroza-dbgsym", ".ddeb").empty()) << packed.out;
    EXPECT_FALSE(package("varidaroza-examples-dbgsym", ".ddeb").empty()) << packed.out;

    // dpkg-deb --contents lists each file in tar's long form, ending with its path, so paths are
    // matched with a space before and a newline after.
    const std::string serviceFiles = RunCommand({DPKG_DEB, "--contents", service.string()}, kit.Scratch()).out;
    for (const char* file :
         {"./usr/lib/varidaroza/varidaroza", "./usr/bin/varidaroza-inspect", "./usr/include/dvrplugin.h",
          "./usr/share/pkgconfig/dvrplugin.pc", "./usr/share/cmake/dvrplugin/dvrpluginConfig.cmake",
          "./usr/lib/systemd/system/varidaroza.service", "./usr/share/doc/varidaroza/copyright",
          "./usr/share/doc/varidaroza/changelog.gz", "./usr/share/doc/varidaroza/operations.md"})
        EXPECT_NE(serviceFiles.find(" " + std::string(file) + "\n"), std::string::npos) << file << " in\n"
                                                                                       << serviceFiles;
    // No plugin and no state: those live in /var/lib/varidaroza, made by the
    // maintainer scripts.
    EXPECT_EQ(serviceFiles.find(".so\n"), std::string::npos) << serviceFiles;
    EXPECT_EQ(serviceFiles.find("./var/"), std::string::npos) << serviceFiles;

    const std::string exampleFiles = RunCommand({DPKG_DEB, "--contents", examples.string()}, kit.Scratch()).out;
    for (const auto& name : ExamplePlugins())
        EXPECT_NE(exampleFiles.find(" ./usr/lib/varidaroza/examples/" + name + "\n"), std::string::npos)
            << name << " in\n" << exampleFiles;

    const Finished depends = RunCommand({DPKG_DEB, "--field", service.string(), "Depends"}, kit.Scratch());
    // Library names are matched as substrings, so a version constraint after a name does not
    // affect the check.
    for (const char* library : {"libwxbase3.2-1", "libdaemon0", "libsystemd0", "libboost-filesystem1.74.0",
                                "libtcmalloc-minimal4", "libtinyxml2.6.2v5"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
    EXPECT_NE(RunCommand({DPKG_DEB, "--field", examples.string(), "Depends"}, kit.Scratch())
                  .out.find("varidaroza (= " VARIDAROZA_VERSION ")"),
              std::string::npos);

    const fs::path control = kit.Scratch() / "control";
    // --control extracts the maintainer scripts; masking the permissions with owner_exec tests
    // only the owner's execute bit.
    ASSERT_EQ(RunCommand({DPKG_DEB, "--control", service.string(), control.string()}, kit.Scratch()).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
            << script;
    EXPECT_NE(ReadFile(control / "postinst")
                  .find("ln -sfn /usr/lib/varidaroza/varidaroza /var/lib/varidaroza/varidaroza\n"),
              std::string::npos);

    const fs::path unpacked = kit.Scratch() / "unpacked";
    // Once unpacked, the packaged unit must point its documentation under /usr rather than under
    // an install prefix.
    ASSERT_EQ(RunCommand({DPKG_DEB, "--extract", service.string(), unpacked.string()}, kit.Scratch()).status, 0);
    EXPECT_NE(ReadFile(unpacked / "usr/lib/systemd/system/varidaroza.service")
                  .find("Documentation=file:/usr/share/doc/varidaroza/operations.md\n"),
              std::string::npos);
}

}  // namespace
