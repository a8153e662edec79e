/*
 * Stages the real core for benchmarks. The constructor makes a fresh temporary directory with a
 * plugins folder and makes it the working directory, AddPlugins copies libraries into that folder,
 * and Start creates and starts a new dvrcore there. Start and Stop time only the core's own calls,
 * and Symbol reaches objects inside the loaded copies. The destructor stops a running core,
 * destroys it, restores the previous working directory and removes the staging tree.
 */
#include "staged_core.h"

#include <boost/filesystem.hpp>
#include <dlfcn.h>

#include <chrono>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace bench {

namespace {

// Wall time of the call in seconds, on the steady clock.
template <typename Call>
double Timed(Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

StagedCore::StagedCore()
{
    m_previousDir = fs::current_path().string();
    // Each % becomes a random character, so separate runs get separate directories.
    m_path = (fs::temp_directory_path() / fs::unique_path("dvrcore-bench-%%%%-%%%%")).string();
    fs::create_directories(m_path + "/plugins");
    fs::current_path(m_path);
}

StagedCore::~StagedCore()
{
    if (m_started)
        Stop();
    // The core is destroyed before its directory is left and removed.
    m_core.reset();
    // Errors are ignored here, so the destructor does not throw.
    boost::system::error_code ignored;
    fs::current_path(m_previousDir, ignored);
    fs::remove_all(m_path, ignored);
}

std::string StagedCore::PluginPath(const std::string& stem, int k) const
{
    return m_path + "/plugins/" + stem + "_" + std::to_string(k) + ".so";
}

void StagedCore::AddPlugins(const std::string& library, const std::string& stem, int copies)
{
    // Overwriting lets a later call with the same stem replace the copies.
    for (int k = 0; k < copies; ++k)
        fs::copy_file(library, PluginPath(stem, k), fs::copy_options::overwrite_existing);
}

double StagedCore::Start()
{
    // Each Start builds a new dvrcore and drops the previous one; the time returned covers only
    // Start, not construction.
    m_core = std::make_unique<dvrcore>(wxFileName(wxString((m_path + "/varidaroza").c_str(), *wxConvFileName)));
    m_started = true;
    return Timed([this] { m_core->Start(); });
}

double StagedCore::Stop()
{
    m_started = false;
    return Timed([this] { m_core->Stop(); });
}

void* StagedCore::Symbol(const std::string& stem, int k, const char* symbol) const
{
    // The core loaded the copy already; this only finds it.
    void* library = dlopen(PluginPath(stem, k).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only for a library that is already loaded. The dlclose drops
    // only the reference this dlopen added.
    void* found = library ? dlsym(library, symbol) : nullptr;
    if (library)
        dlclose(library);
    if (!found)
        throw std::runtime_error("plugin " + stem + "_" + std::to_string(k) + " is not loaded or lacks " + symbol);
    return found;
}

_EventParmsIn ReadRequest(uint64_t eventId, uint64_t request, void* data, int32_t length)
{
    // Zero-initialised, so every field not set below is zero.
    _EventParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.length = length;
    record.data = data;
    record.flags = EVF_CATEGORY_1;
    record.eventId = eventId;
    record.request = request;
    return record;
}

}  // namespace bench
