#include "fake_system.h"

#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

time_t FakeSystem::Now()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readings.push_back(m_now);
    m_read.notify_all();
    return m_now;
}

bool FakeSystem::MemoryInfo(struct sysinfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Filled even when failing: a failed call must not be believed.
    info.totalram = m_totalram;
    info.mem_unit = m_memUnit;
    return m_memoryOk;
}

bool FakeSystem::MachineName(struct utsname& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(name.machine, 0, sizeof(name.machine));
    std::strncpy(name.machine, m_machine.c_str(), sizeof(name.machine) - 1);
    return m_machineOk;
}

bool FakeSystem::ControlGroupMemoryLimit(uint64_t& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bytes = m_groupLimit.value_or(0);
    return m_groupLimit.has_value();
}

bool FakeSystem::AllocatedBytes(size_t& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_allocatedCalls;
    if (!m_allocated)
        return false;
    bytes = *m_allocated;
    return true;
}

void FakeSystem::ReleaseFreeMemory()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_releases;
}

void FakeSystem::SetMemory(unsigned long totalram, unsigned int memUnit, bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totalram = totalram;
    m_memUnit = memUnit;
    m_memoryOk = ok;
}

void FakeSystem::SetMachine(const std::string& machine, bool ok)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_machine = machine;
    m_machineOk = ok;
}

void FakeSystem::SetGroupLimit(std::optional<uint64_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groupLimit = bytes;
}

void FakeSystem::SetAllocated(std::optional<size_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allocated = bytes;
}

void FakeSystem::SetNow(time_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = now;
}

bool FakeSystem::Tick(time_t now)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_now = now;
    const size_t target = m_readings.size() + 2;
    return m_read.wait_for(lock, std::chrono::seconds(10), [&] { return m_readings.size() >= target; });
}

bool FakeSystem::WaitForReadings(size_t count, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_read.wait_for(lock, timeout, [&] { return m_readings.size() >= count; });
}

std::vector<time_t> FakeSystem::Readings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readings;
}

size_t FakeSystem::AllocatedCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocatedCalls;
}

size_t FakeSystem::Releases() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_releases;
}
