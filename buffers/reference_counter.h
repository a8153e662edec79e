// Who holds a reference to a shared payload buffer.
#ifndef BUFFERS_REFERENCE_COUNTER_H
#define BUFFERS_REFERENCE_COUNTER_H

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// Entries of (buffer, holder). The counter never frees a buffer: the caller
// frees it when Decrement says that the last hold is gone. Thread-safe; its
// lock is never held while calling out, so it nests inside any caller's lock.
class CReferenceCounter {
public:
    CReferenceCounter();
    CReferenceCounter(const CReferenceCounter&) = delete;
    CReferenceCounter& operator=(const CReferenceCounter&) = delete;

    // What a holder letting go of a buffer did.
    enum class Released {
        kLastHold,    // it held the buffer, and nobody does any more
        kOthersHold,  // it held the buffer, and others still do
        kNotHeld,     // it held nothing of the buffer (or the buffer is null)
    };

    // Adds one entry; a null buffer is ignored.
    void Increment(char* buffer, unsigned long holder);
    // Removes every entry of (buffer, holder). A holder that holds nothing
    // removes nothing, so a stray or repeated release can never lead its
    // caller to free memory that is not its to free.
    Released Release(char* buffer, unsigned long holder);
    // True only when this call let go of the last hold, and for a null buffer.
    bool Decrement(char* buffer, unsigned long holder)
    {
        return buffer == nullptr || Release(buffer, holder) == Released::kLastHold;
    }
    // Entries still held; for diagnostics and tests.
    size_t Size() const;
    // For diagnostics: the holders of `buffer`, one per entry, in the order
    // taken; and how many buffers `holder` holds.
    std::vector<uint64_t> HoldersOf(char* buffer) const;
    size_t HeldBy(uint64_t holder) const;
    // Forgets every hold and hands back each buffer that was held once, for
    // the caller to free when no holder can release any more.
    std::vector<char*> TakeAll();

private:
    // The holders of one buffer, one element per entry, in the order taken.
    using Holders = std::vector<uint64_t>;
    using Refs = std::unordered_map<char*, Holders>;

    Refs::iterator Insert(char* buffer);
    void Forget(Refs::iterator buffer);
    // Removes every hold of `holder` from `holders`; how many there were.
    size_t Remove(Holders& holders, unsigned long holder);

    // Every delivery adds a buffer and removes it again; the nodes of
    // removed buffers, holder storage included, wait here for the next one
    // instead of going back to the heap.
    std::vector<Refs::node_type> m_spareNodes;
    Refs m_refs;
    // The buffer taken last, outside the map: a delivery holds and lets go
    // of one buffer a few times in a row, and that needs no hashing. A new
    // buffer moves the one before it into the map, if anybody still holds it.
    char* m_newest = nullptr;
    Holders m_newestHolders;
    size_t m_entries = 0;
    mutable std::mutex m_mutex;
};

#endif
