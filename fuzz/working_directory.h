// The fuzz targets work in a directory of their own, since the core reads
// and writes its documents in the working directory. libFuzzer reads its
// corpus and writes crash inputs by the paths it was given, after the
// initialisation: these are made absolute first, and crash inputs go where
// they would have gone. It also starts children (-merge, -fork) by argv[0],
// which it does not let us change: start the target by an absolute path.
#ifndef FUZZ_WORKING_DIRECTORY_H
#define FUZZ_WORKING_DIRECTORY_H

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

inline void EnterWorkingDirectory(int* argc, char*** argv, const std::string& dir)
{
    static std::vector<std::string> kept;
    static std::vector<char*> pointers;
    const std::string before = std::filesystem::current_path().string() + "/";
    bool prefixGiven = false;
    for (int n = 0; n < *argc; ++n) {
        const std::string arg = (*argv)[n];
        prefixGiven = prefixGiven || arg.rfind("-artifact_prefix=", 0) == 0;
        const bool path = n > 0 && arg.rfind("-", 0) != 0;
        kept.push_back(path ? std::filesystem::absolute(arg).string() : arg);
    }
    if (!prefixGiven)
        kept.push_back("-artifact_prefix=" + before);
    for (auto& arg : kept)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    *argc = static_cast<int>(kept.size());
    *argv = pointers.data();
    if (chdir(dir.c_str()) != 0)
        std::abort();
}

// A fresh directory for a target that writes one file, `file`, entered as
// above; memory-backed where there is such a place, since every rewrite of
// the file ends in fsync. The file and the directory go at exit. Returns the
// directory.
inline const std::string& EnterScratchDirectory(int* argc, char*** argv, const std::string& name, const std::string& file)
{
    static std::string dir;
    static std::string written;
    dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(&dir[0]))
        std::abort();
    written = dir + "/" + file;
    EnterWorkingDirectory(argc, argv, dir);
    std::atexit([] {
        unlink(written.c_str());
        rmdir(dir.c_str());
    });
    return dir;
}

#endif
