// The queue between the threads that raise events and the event handler.
#ifndef EVENTS_EVENT_QUEUE_H
#define EVENTS_EVENT_QUEUE_H

#include <dvrplugin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zq {
namespace events {

// Any number of threads push, one thread pops, in the order of the pushes.
// A push is a few atomic operations and no lock: producers never wait for
// each other or for the handler, and a producer preempted in the middle of
// its push holds back only the events behind its own, never another push.
// The queue owns the records, not the payloads they point to.
class EventQueue {
public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Pushes are refused until Open() and after Close(). Close() waits for
    // the pushes under way, so that once it returns nothing more comes in.
    void Open();
    void Close();

    // EVR_OK, EVR_REFUSED while closed, or EVR_NO_MEMORY.
    int Push(const _EventParmsIn& event);
    // Once per opening: a mark behind every event pushed so far and ahead of
    // every later one, so that the handler can stop exactly there.
    void PushMark();

    enum class Popped { Event, Mark, Nothing };
    // Handler thread only: takes the oldest event whose push is complete, or
    // passes the mark; Nothing when the next push is not complete yet. With
    // `queuedAt`, also when the event was pushed (CoarseMilliseconds()).
    Popped Pop(_EventParmsIn& event, int64_t* queuedAt = nullptr);

    size_t Size() const;

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        _EventParmsIn event;
        int64_t queuedAt = 0;
        bool mark = false;
    };

    // Puts a node made by the caller at the back; false while closed.
    bool Link(Node* node);

    // The producers' side: the newest node, the pushes under way with the
    // closed flag in the top bit, and the pushes made.
    alignas(64) std::atomic<Node*> m_newest;
    std::atomic<uint64_t> m_pushes;
    std::atomic<uint64_t> m_pushed{0};
    // Made at Open(), so that pushing the mark at a stop cannot fail for
    // want of memory; null once pushed.
    Node* m_mark = nullptr;
    // The handler's side, on a line of its own: the node before the oldest
    // event (the last one taken, or the initial placeholder).
    alignas(64) Node* m_taken;
    std::atomic<uint64_t> m_popped{0};
};

}  // namespace events
}  // namespace zq

#endif
