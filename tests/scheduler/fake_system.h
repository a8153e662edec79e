// A host whose clock, memory figures and heap reading the test sets, and
// which notes every reading the scheduler takes and every call to the heap.
#ifndef TESTS_SCHEDULER_FAKE_SYSTEM_H
#define TESTS_SCHEDULER_FAKE_SYSTEM_H

#include "scheduler/system_services.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeSystem : public SystemServices {
public:
    time_t Now() override;
    bool MemoryInfo(struct sysinfo& info) override;
    bool MachineName(struct utsname& name) override;
    bool ControlGroupMemoryLimit(uint64_t& bytes) override;
    bool AllocatedBytes(size_t& bytes) override;
    void ReleaseFreeMemory() override;

    // What sysinfo and uname report; `ok` false makes the call fail.
    void SetMemory(unsigned long totalram, unsigned int memUnit, bool ok = true);
    void SetMachine(const std::string& machine, bool ok = true);
    // The control group's limit; nullopt for none.
    void SetGroupLimit(std::optional<uint64_t> bytes);
    // The heap reading; nullopt when there is none to be had.
    void SetAllocated(std::optional<size_t> bytes);

    // Sets the clock without waiting for anyone to read it.
    void SetNow(time_t now);
    // Sets the clock and waits until the scheduler has read it twice: the
    // second read is in the next pass, so the pass that saw the new time
    // first has raised everything it was going to raise.
    bool Tick(time_t now);
    // Waits until the clock has been read at least `count` times in all.
    bool WaitForReadings(size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));

    std::vector<time_t> Readings() const;
    size_t AllocatedCalls() const;
    size_t Releases() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_read;
    time_t m_now = 1000000;
    std::vector<time_t> m_readings;
    unsigned long m_totalram = 8ul << 30;
    unsigned int m_memUnit = 1;
    bool m_memoryOk = true;
    std::string m_machine = "x86_64";
    bool m_machineOk = true;
    std::optional<uint64_t> m_groupLimit;
    std::optional<size_t> m_allocated;
    size_t m_allocatedCalls = 0;
    size_t m_releases = 0;
};

#endif
