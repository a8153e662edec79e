#include "exercise.h"

#include "exercise_report.h"
#include "exercise_run.h"
#include "exit_status.h"
#include "obligations.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A directory laid out as the service's own, with the plugin alone in
// plugins/ (a link, under its own file name) and the memory watch off, so
// that no live stream is throttled; removed with whatever the plugin wrote.
class Stage {
public:
    explicit Stage(const fs::path& library) : m_fileName(library.filename().string())
    {
        std::string pattern = (fs::temp_directory_path() / "varidaroza-exercise-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        m_dir = pattern;
        std::error_code error;
        fs::create_directory(m_dir / "plugins", error);
        fs::create_symlink(fs::absolute(library, error), m_dir / "plugins" / m_fileName, error);
        std::ofstream(m_dir / "core.xml") << "<Kelm><Memory Throttling=\"0\" /></Kelm>\n";
        m_ready = !error;
    }
    ~Stage()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    bool Ready() const { return m_ready; }
    std::string Dir() const { return m_dir.string(); }
    const std::string& FileName() const { return m_fileName; }

private:
    fs::path m_dir;
    std::string m_fileName;
    bool m_ready = false;
};

// Why the service would never load the file at all, or nothing.
std::string NotALibraryFile(const fs::path& library)
{
    std::error_code error;
    if (!fs::is_regular_file(library, error))
        return "not loadable: " + library.string() + " is no file";
    if (library.extension() != ".so")
        return "not loadable: the service loads only files whose names end in \".so\"";
    return "";
}

}  // namespace

int Exercise(const std::string& library, std::chrono::milliseconds limit, bool json)
{
    ExerciseReport report(library);
    if (const std::string why = NotALibraryFile(library); !why.empty()) {
        report.Take(told::kRefused + why);
        report.End({kRefused, {}, ""}, limit);
    } else if (Stage stage(library); !stage.Ready()) {
        report.End({kFailed, {}, ""}, limit);
    } else {
        report.End(RunIsolated([&stage](CallWatch& watch) { return ExercisePlugin(stage.Dir(), stage.FileName(), watch); },
                               limit, [&report](const std::string& line) { report.Take(line); }),
                   limit);
    }
    if (json)
        report.PrintJson();
    else
        report.PrintText();
    return report.Status();
}
