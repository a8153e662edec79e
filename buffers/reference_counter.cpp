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

size_t CReferenceCounter::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refs.size();
}
