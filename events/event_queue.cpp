#include "events/event_queue.h"

#include "events/delivery_watch.h"

#include <test_points.h>

#include <new>
#include <thread>

namespace zq {
namespace events {

namespace {

const uint64_t kClosed = uint64_t(1) << 63;

}  // namespace

EventQueue::EventQueue() : m_newest(new Node), m_pushes(kClosed) { m_taken = m_newest.load(); }

EventQueue::~EventQueue()
{
    _EventParmsIn event;
    while (Pop(event) != Popped::Nothing) {
    }
    delete m_taken;
    delete m_mark;
}

void EventQueue::Open()
{
    if (m_mark == nullptr) {
        m_mark = new Node;
        m_mark->mark = true;
    }
    m_pushes.fetch_and(~kClosed);
}

void EventQueue::Close()
{
    m_pushes.fetch_or(kClosed);
    while (m_pushes.load() != kClosed)
        std::this_thread::yield();
}

int EventQueue::Push(const _EventParmsIn& event)
{
    // The node is made before the push is announced: producers touch the
    // shared counters and link for a few instructions only.
    Node* node = new (std::nothrow) Node;
    if (node == nullptr)
        return EVR_NO_MEMORY;
    node->event = event;
    node->queuedAt = CoarseMilliseconds();
    if (!Link(node)) {
        delete node;
        return EVR_REFUSED;
    }
    return EVR_OK;
}

void EventQueue::PushMark()
{
    if (m_mark != nullptr && Link(m_mark))
        m_mark = nullptr;
}

bool EventQueue::Link(Node* node)
{
    if (m_pushes.fetch_add(1) & kClosed) {
        m_pushes.fetch_sub(1);
        return false;
    }
    DVR_TEST_POINT("event queue: push admitted");
    // Once linked the node is the handler's, which may take and free it at
    // once: nothing of it is read after that.
    const bool event = !node->mark;
    // The exchange fixes the node's place in the order; linking it behind
    // its predecessor publishes it to the handler.
    Node* previous = m_newest.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
    if (event)
        m_pushed.fetch_add(1, std::memory_order_relaxed);
    m_pushes.fetch_sub(1);
    return true;
}

EventQueue::Popped EventQueue::Pop(_EventParmsIn& event, int64_t* queuedAt)
{
    Node* oldest = m_taken->next.load(std::memory_order_acquire);
    if (oldest == nullptr)
        return Popped::Nothing;
    delete m_taken;
    m_taken = oldest;
    if (oldest->mark)
        return Popped::Mark;
    event = oldest->event;
    if (queuedAt != nullptr)
        *queuedAt = oldest->queuedAt;
    m_popped.store(m_popped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return Popped::Event;
}

size_t EventQueue::Size() const
{
    const uint64_t popped = m_popped.load(std::memory_order_relaxed);
    const uint64_t pushed = m_pushed.load(std::memory_order_relaxed);
    return pushed > popped ? static_cast<size_t>(pushed - popped) : 0;
}

}  // namespace events
}  // namespace zq
