// The real core, started as the service starts it: in a staging directory of
// its own, made the working directory, with plugin libraries copied into
// its "plugins" folder.
#ifndef BENCH_STAGED_CORE_H
#define BENCH_STAGED_CORE_H

#include "core/dvrcore.h"

#include <memory>
#include <string>

namespace bench {

class StagedCore {
public:
    StagedCore();
    ~StagedCore();
    StagedCore(const StagedCore&) = delete;
    StagedCore& operator=(const StagedCore&) = delete;

    // Copies `library` as <stem>_<k>.so for k in [0, copies): each copy
    // loads as a plugin of its own.
    void AddPlugins(const std::string& library, const std::string& stem, int copies);
    // Seconds that dvrcore::Start() and dvrcore::Stop() took.
    double Start();
    double Stop();
    dvrcore& Core() { return *m_core; }

    // An exported object of the loaded copy <stem>_<k>.so, such as its sink.
    template <typename T>
    T* Find(const std::string& stem, int k, const char* symbol) const
    {
        return reinterpret_cast<T* (*)()>(Symbol(stem, k, symbol))();
    }

private:
    void* Symbol(const std::string& stem, int k, const char* symbol) const;
    std::string PluginPath(const std::string& stem, int k) const;

    std::string m_path;
    std::string m_previousDir;
    std::unique_ptr<dvrcore> m_core;
    bool m_started = false;
};

// A read request (source 0) for event `eventId`, carrying `length` bytes.
_EventParmsIn ReadRequest(uint64_t eventId, uint64_t request, void* data, int32_t length);

}  // namespace bench

#endif
