#include "buffers/reference_counter.h"

void CReferenceCounter::Increment(char* buffer, unsigned long holder)
{
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refs.emplace_hint(m_refs.upper_bound(buffer), buffer, holder);
}

bool CReferenceCounter::Decrement(char* buffer, unsigned long holder)
{
    if (buffer == nullptr)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto range = m_refs.equal_range(buffer);
    bool removed = false;
    for (auto it = range.first; it != range.second;) {
        if (it->second == holder) {
            it = m_refs.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed && m_refs.count(buffer) == 0;
}

std::vector<char*> CReferenceCounter::TakeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<char*> buffers;
    for (auto it = m_refs.begin(); it != m_refs.end(); it = m_refs.upper_bound(it->first))
        buffers.push_back(it->first);
    m_refs.clear();
    return buffers;
}

size_t CReferenceCounter::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refs.size();
}
