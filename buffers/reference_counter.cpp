/*
 * Tracks which holders hold each payload buffer, one list element per hold. The buffer taken last
 * stays outside the hash map in `m_newest`, so a run of holds and releases of one buffer needs no
 * lookup. Increment of a new buffer moves the previous newest into the map through Insert, which
 * reuses a spare node when one is kept. Release drops every entry of a holder; when the last entry
 * goes, it empties the newest slot or hands the map node to Forget. `m_entries` counts entries in
 * both places, and one mutex guards all state.
 */
#include "buffers/reference_counter.h"

#include <algorithm>

namespace {

// Buffers that go out of the counter at about the same time; more spare
// nodes than this only hold memory.
const size_t kSpareNodes = 64;

}  // namespace

// Reserving up front means Forget's push_back never reallocates while at most kSpareNodes nodes
// are kept.
CReferenceCounter::CReferenceCounter() { m_spareNodes.reserve(kSpareNodes); }

CReferenceCounter::Refs::iterator CReferenceCounter::Insert(char* buffer)
{
    if (m_spareNodes.empty())
        return m_refs.emplace(buffer, Holders()).first;
    // A spare node is only ever extracted with an empty holder list, so the caller's swap hands
    // back an empty vector. The key may be rewritten because the node is outside the map; the
    // newest buffer is never also a map key, so this insert always succeeds.
    Refs::node_type node = std::move(m_spareNodes.back());
    m_spareNodes.pop_back();
    node.key() = buffer;
    return m_refs.insert(std::move(node)).position;
}

// Spares beyond the limit are erased, releasing their holder storage to the heap.
void CReferenceCounter::Forget(Refs::iterator buffer)
{
    if (m_spareNodes.size() < kSpareNodes)
        m_spareNodes.push_back(m_refs.extract(buffer));
    else
        m_refs.erase(buffer);
}

size_t CReferenceCounter::Remove(Holders& holders, unsigned long holder)
{
    // std::remove keeps the other holders at the front in order. For [1,2,1] and holder 1 it
    // leaves [2], so 2 removed entries are subtracted from m_entries.
    const auto rest = std::remove(holders.begin(), holders.end(), holder);
    const auto removed = static_cast<size_t>(holders.end() - rest);
    holders.erase(rest, holders.end());
    m_entries -= removed;
    return removed;
}

void CReferenceCounter::Increment(char* buffer, unsigned long holder)
{
    if (buffer == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_entries;
    if (buffer == m_newest) {
        m_newestHolders.push_back(holder);
        return;
    }
    auto held = m_refs.find(buffer);
    if (held != m_refs.end()) {
        held->second.push_back(holder);
        return;
    }
    // Holding A by 1 and then B by 2 moves A into the map with [1], and B becomes the newest with
    // [2]. When the old newest was fully released it is already null, and nothing moves.
    if (m_newest != nullptr)
        Insert(m_newest)->second.swap(m_newestHolders);
    m_newest = buffer;
    m_newestHolders.assign(1, holder);
}

CReferenceCounter::Released CReferenceCounter::Release(char* buffer, unsigned long holder)
{
    if (buffer == nullptr)
        return Released::kNotHeld;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A buffer is held, in the map or as the newest, only while somebody
    // holds it.
    if (buffer == m_newest) {
        // A holder absent from the list removes nothing and changes no count.
        if (Remove(m_newestHolders, holder) == 0)
            return Released::kNotHeld;
        if (!m_newestHolders.empty())
            return Released::kOthersHold;
        m_newest = nullptr;
        return Released::kLastHold;
    }
    auto held = m_refs.find(buffer);
    if (held == m_refs.end() || Remove(held->second, holder) == 0)
        return Released::kNotHeld;
    if (!held->second.empty())
        return Released::kOthersHold;
    Forget(held);
    return Released::kLastHold;
}

std::vector<uint64_t> CReferenceCounter::HoldersOf(char* buffer) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Null is never stored, because Increment ignores it; the check keeps a null buffer from
    // matching an empty newest slot.
    if (buffer != nullptr && buffer == m_newest)
        return m_newestHolders;
    const auto held = m_refs.find(buffer);
    return held == m_refs.end() ? Holders() : held->second;
}

size_t CReferenceCounter::HeldBy(uint64_t holder) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto holds = [holder](const Holders& holders) {
        return std::find(holders.begin(), holders.end(), holder) != holders.end();
    };
    // Each buffer counts once, however many entries the holder has on it.
    size_t buffers = m_newest != nullptr && holds(m_newestHolders) ? 1 : 0;
    for (const auto& held : m_refs)
        buffers += holds(held.second) ? 1 : 0;
    return buffers;
}

std::vector<char*> CReferenceCounter::TakeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<char*> buffers;
    buffers.reserve(m_refs.size() + 1);
    for (const auto& held : m_refs)
        buffers.push_back(held.first);
    if (m_newest != nullptr)
        buffers.push_back(m_newest);
    // Spare nodes survive the clear and stay ready for later deliveries.
    m_refs.clear();
    m_newest = nullptr;
    m_newestHolders.clear();
    m_entries = 0;
    return buffers;
}

size_t CReferenceCounter::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}
