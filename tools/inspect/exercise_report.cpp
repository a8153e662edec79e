/*
 * Builds, in the parent, the report of an exercise from the lines the child told and from how the
 * child ended. Take sorts each line by its first character into broken obligations, notes,
 * exercised steps, refusals or the child's fatal-signal report. End then sets the status and, for
 * a hang or a crash, adds one more broken obligation, using the fatal report Take stored, so it
 * reads only lines taken before it. PrintText or PrintJson writes the finished report on standard
 * output.
 */
#include "exercise_report.h"

#include "exit_status.h"
#include "obligations.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

const std::string kInIts = "in its ";

// Returns exactly `parts` fields: at most parts - 1 tabs split, the last field keeps the rest,
// tabs included, and fields with no text are empty; e.g. "a\tb" split into 3 gives "a", "b", "".
std::vector<std::string> SplitAtTabs(const std::string& text, size_t parts)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < parts) {
        const size_t tab = text.find('\t', start);
        if (tab == std::string::npos)
            break;
        fields.push_back(text.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(text.substr(start));
    fields.resize(parts);
    return fields;
}

std::string Seconds(std::chrono::milliseconds limit)
{
    char text[32];
    // %g drops trailing zeros: 5000 ms gives "5 s", 1500 ms gives "1.5 s".
    std::snprintf(text, sizeof(text), "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

}  // namespace

void ExerciseReport::Take(const std::string& line)
{
    // Lines that reach here are never empty, since the pipe reader skips empty ones and Exercise
    // passes a kind letter first.
    const std::string text = line.substr(1);
    switch (line[0]) {
    case told::kBroken: {
        const std::vector<std::string> fields = SplitAtTabs(text, 3);
        // The fields are the obligation, the entry and the text, in the order the child wrote
        // them.
        m_broken.push_back({fields[0], fields[1], fields[2]});
        break;
    }
    case told::kNote: m_notes.push_back(text); break;
    case told::kExercised: m_exercised.push_back(text); break;
    case told::kRefused: m_refused.push_back(text); break;
    // Only the last fatal report is kept.
    case told::kFatal: m_fatal = text; break;
    default: break;
    }
}

void ExerciseReport::End(const IsolatedRun& run, std::chrono::milliseconds limit)
{
    m_status = run.status;
    if (run.status == kHung) {
        m_broken.push_back({obligation::kHang, *run.hungIn,
                            "its " + *run.hungIn + " did not return within " + Seconds(limit) +
                                "; the service would wait for it for ever"});
    } else if (run.status == kCrashed && !m_fatal.empty()) {
        // "fatal signal SIGSEGV in plugin x.so, in its Write"
        const size_t at = m_fatal.rfind(kInIts);
        m_broken.push_back(
            {obligation::kCrash, at == std::string::npos ? "" : m_fatal.substr(at + kInIts.size()), m_fatal});
    } else if (run.status == kCrashed) {
        // Without the child's own report, the parent's words for how the process ended stand in
        // for the text.
        m_broken.push_back({obligation::kCrash, "", run.ending});
    }
}

void ExerciseReport::PrintText() const
{
    std::printf("library: %s\n", m_library.c_str());
    std::string exercised;
    for (const auto& step : m_exercised)
        exercised += (exercised.empty() ? "" : ", ") + step;
    std::printf("exercised: %s\n", exercised.empty() ? "nothing" : exercised.c_str());
    for (const auto& line : m_refused)
        std::printf("refused: %s\n", line.c_str());
    for (const auto& broken : m_broken)
        std::printf("broken [%s]: %s\n", broken.obligation.c_str(), broken.text.c_str());
    for (const auto& note : m_notes)
        std::printf("note: %s\n", note.c_str());
    // A failed or refused run is reported as such whatever was broken before it.
    if (m_status == kFailed)
        std::printf("the exercise could not run\n");
    else if (m_status == kRefused)
        std::printf("the service would not load this plugin; it was not exercised\n");
    else if (m_broken.empty())
        std::printf("no obligation broken\n");
    else
        std::printf("%zu %s broken\n", m_broken.size(), m_broken.size() == 1 ? "obligation" : "obligations");
}

void ExerciseReport::PrintJson() const
{
    nlohmann::json report;
    report["library"] = m_library;
    report["exercised"] = m_exercised;
    report["refused"] = m_refused;
    report["broken"] = nlohmann::json::array();
    for (const auto& broken : m_broken)
        report["broken"].push_back({{"obligation", broken.obligation}, {"entry", broken.entry}, {"text", broken.text}});
    report["notes"] = m_notes;
    // The status goes out as its number from exit_status.h.
    report["status"] = m_status;
    // Texts carry file names and what plugins threw: bytes that are no
    // UTF-8 are replaced rather than refused.
    std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}
