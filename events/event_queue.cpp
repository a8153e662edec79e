#include "events/event_queue.h"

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
    while (Pop(event)) {
    }
    delete m_taken;
}

void EventQueue::Open() { m_pushes.fetch_and(~kClosed); }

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
    if (m_pushes.fetch_add(1) & kClosed) {
        m_pushes.fetch_sub(1);
        delete node;
        return EVR_REFUSED;
    }
    // The exchange fixes the node's place in the order; linking it behind
    // its predecessor publishes it to the handler.
    Node* previous = m_newest.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
    m_pushed.fetch_add(1, std::memory_order_relaxed);
    m_pushes.fetch_sub(1);
    return EVR_OK;
}

bool EventQueue::Pop(_EventParmsIn& event)
{
    Node* oldest = m_taken->next.load(std::memory_order_acquire);
    if (oldest == nullptr)
        return false;
    event = oldest->event;
    delete m_taken;
    m_taken = oldest;
    m_popped.store(m_popped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

size_t EventQueue::Size() const
{
    const uint64_t popped = m_popped.load(std::memory_order_relaxed);
    const uint64_t pushed = m_pushed.load(std::memory_order_relaxed);
    return pushed > popped ? static_cast<size_t>(pushed - popped) : 0;
}

}  // namespace events
}  // namespace zq
