// Small tools the core tests share: reading the probe call log, waiting for
// a condition, and gates that threads inside plugin entries wait on.
#ifndef TESTS_SUPPORT_CORE_TEST_HELPERS_H
#define TESTS_SUPPORT_CORE_TEST_HELPERS_H

#include "support/eventually.h"
#include "support/probe_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

// Generous: a wait only runs out when the behaviour under test is broken.
const std::chrono::milliseconds kPatience(10000);

// Plugin names of the calls of one entry, in call order.
inline std::vector<std::string> Order(ProbeEntry entry)
{
    std::vector<std::string> names;
    for (const auto& call : Probes().Calls()) {
        if (call.entry == entry)
            names.push_back(call.plugin);
    }
    return names;
}

inline std::vector<ProbeCall> CallsOf(ProbeEntry entry)
{
    std::vector<ProbeCall> matching;
    for (const auto& call : Probes().Calls()) {
        if (call.entry == entry)
            matching.push_back(call);
    }
    return matching;
}

// Every entry the core called on one plugin, in call order.
inline std::vector<ProbeEntry> EntriesOf(const std::string& plugin)
{
    std::vector<ProbeEntry> entries;
    for (const auto& call : Probes().Calls()) {
        if (call.plugin == plugin)
            entries.push_back(call.entry);
    }
    return entries;
}

// The lifecycle entries (Load, Open, Close, Unload) the core called on one
// plugin, in call order; event deliveries come and go with timing.
inline std::vector<ProbeEntry> Lifecycle(const std::string& plugin)
{
    std::vector<ProbeEntry> entries;
    for (ProbeEntry entry : EntriesOf(plugin)) {
        if (entry == kLoad || entry == kOpen || entry == kClose || entry == kUnload)
            entries.push_back(entry);
    }
    return entries;
}

// True once some recorded call satisfies pred.
inline bool WaitForCall(const std::function<bool(const ProbeCall&)>& pred)
{
    return Probes().WaitFor(
        [&](const std::vector<ProbeCall>& calls) { return std::any_of(calls.begin(), calls.end(), pred); },
        kPatience);
}

// A count that threads raise and wait on, with a time limit so that a broken
// core fails the test instead of hanging it.
class Counter {
public:
    void Add()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }
    bool WaitUntilAtLeast(int count, std::chrono::milliseconds timeout = kPatience)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
    }
    int Value() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// A gate that stays shut until opened once.
class Gate {
public:
    void Open() { m_opened.Add(); }
    bool Wait(std::chrono::milliseconds timeout = kPatience) { return m_opened.WaitUntilAtLeast(1, timeout); }

private:
    Counter m_opened;
};

}  // namespace coretest

#endif
