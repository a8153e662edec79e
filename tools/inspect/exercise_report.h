// The report of varidaroza-inspect --exercise, put together in the parent
// from what the exercising child told and how it ended, in plain words or
// as JSON.
#ifndef TOOLS_INSPECT_EXERCISE_REPORT_H
#define TOOLS_INSPECT_EXERCISE_REPORT_H

#include "isolated_run.h"

#include <chrono>
#include <string>
#include <vector>

class ExerciseReport {
public:
    explicit ExerciseReport(std::string library) : m_library(std::move(library)) {}

    // A line the child told (obligations.h).
    void Take(const std::string& line);
    // How the child ended: a hang or a crash breaks an obligation too.
    void End(const IsolatedRun& run, std::chrono::milliseconds limit);

    // The tool's exit status (exit_status.h).
    int Status() const { return m_status; }
    void PrintText() const;
    void PrintJson() const;

private:
    struct Broken {
        std::string obligation;
        std::string entry;
        std::string text;
    };

    std::string m_library;
    std::vector<std::string> m_exercised;
    std::vector<Broken> m_broken;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_refused;
    std::string m_fatal;  // the child's own report of a fatal signal
    int m_status = 0;
};

#endif
