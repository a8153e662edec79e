// Who holds a reference to a shared payload buffer.
#ifndef BUFFERS_REFERENCE_COUNTER_H
#define BUFFERS_REFERENCE_COUNTER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// Entries of (buffer, holder). The counter never frees a buffer: the caller
// frees it when Decrement says that the last hold is gone. Thread-safe; its
// lock is never held while calling out, so it nests inside any caller's lock.
class CReferenceCounter {
public:
    CReferenceCounter() = default;
    CReferenceCounter(const CReferenceCounter&) = delete;
    CReferenceCounter& operator=(const CReferenceCounter&) = delete;

    // Adds one entry; a null buffer is ignored.
    void Increment(char* buffer, unsigned long holder);
    // Removes every entry of (buffer, holder). True only when this call let go
    // of the last hold, and for a null buffer. A holder that holds nothing
    // removes nothing and gets false, so a stray or repeated release can
    // never lead its caller to free memory that is not its to free.
    bool Decrement(char* buffer, unsigned long holder);
    // Entries still held; for diagnostics and tests.
    size_t Size() const;
    // Forgets every hold and hands back each buffer that was held once, for
    // the caller to free when no holder can release any more.
    std::vector<char*> TakeAll();

private:
    std::multimap<char*, uint64_t> m_refs;
    mutable std::mutex m_mutex;
};

#endif
