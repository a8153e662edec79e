/*
 * Carries benchmark events over ZeroMQ in-process sockets. Open builds the sockets for one flow
 * and starts a receiver thread per subscriber. Raise, called by producers, sends each event to
 * every receiver as one message holding the record and its payload. Close shuts the context down,
 * joins the threads and closes every socket. Open has to come before Raise, and Close after it,
 * because both depend on the context Open created.
 */
#include "zmq_pipeline.h"

#include <zmq.h>

#include <stdexcept>

namespace bench {

namespace {

void* Socket(void* context, int type)
{
    void* socket = zmq_socket(context, type);
    // A failure is thrown with ZeroMQ's error text.
    if (socket == nullptr)
        throw std::runtime_error(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
    return socket;
}

// One endpoint name per receiver, shared by its PULL socket and by every producer's PUSH socket to
// it.
std::string Endpoint(int receiver) { return "inproc://bench-" + std::to_string(receiver); }

}  // namespace

void ZmqPipeline::Open(const Flow& flow)
{
    m_context = zmq_ctx_new();
    m_receivers = flow.subscribers;
    m_sinks = std::make_unique<Sink[]>(static_cast<size_t>(m_receivers));
    // inproc needs the bind before the connects.
    for (int r = 0; r < m_receivers; ++r) {
        m_pull.push_back(Socket(m_context, ZMQ_PULL));
        zmq_bind(m_pull.back(), Endpoint(r).c_str());
    }
    // Each producer has its own PUSH socket per receiver, so a producer thread sends only on its
    // own sockets.
    m_push.assign(static_cast<size_t>(flow.producers), {});
    for (auto& sockets : m_push) {
        for (int r = 0; r < m_receivers; ++r) {
            sockets.push_back(Socket(m_context, ZMQ_PUSH));
            zmq_connect(sockets.back(), Endpoint(r).c_str());
        }
    }
    // Each receiver takes exactly the events of the flow, then stops.
    for (int r = 0; r < m_receivers; ++r)
        m_threads.emplace_back([this, r, events = flow.events] { Receive(r, events); });
}

bool ZmqPipeline::Raise(int producer, _EventParmsIn& event)
{
    // The payload is counted only when data is set and the length is positive; otherwise only the
    // record is sent.
    const size_t payload = event.data != nullptr && event.length > 0 ? static_cast<size_t>(event.length) : 0;
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, sizeof event + payload) != 0)
        return false;
    char* bytes = static_cast<char*>(zmq_msg_data(&message));
    memcpy(bytes, &event, sizeof event);
    if (payload)
        memcpy(bytes + sizeof event, event.data, payload);
    const auto& sockets = m_push[static_cast<size_t>(producer)];
    bool sent = true;
    // Receivers 1 onward get copies that share the buffer, and the original goes to receiver 0
    // last, because a successful send takes the message. Every send is attempted even after a
    // failure, and the result is false if any of them failed.
    for (size_t r = 1; r < sockets.size(); ++r) {
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, &message);  // shares the buffer
        sent = zmq_msg_send(&copy, sockets[r], 0) >= 0 && sent;
    }
    sent = zmq_msg_send(&message, sockets[0], 0) >= 0 && sent;
    return sent;
}

void ZmqPipeline::Receive(int receiver, uint64_t events)
{
    void* socket = m_pull[static_cast<size_t>(receiver)];
    Sink& sink = m_sinks[receiver];
    zmq_msg_t message;
    zmq_msg_init(&message);
    // Stops after exactly `events` messages, or when a receive fails, as it does after the context
    // shuts down.
    for (uint64_t n = 0; n < events; ++n) {
        if (zmq_msg_recv(&message, socket, 0) < 0)
            break;
        // The latency stamp comes from the record's specific1 field.
        sink.Take(StampOf(static_cast<const _EventParmsIn*>(zmq_msg_data(&message))->specific1));
    }
    zmq_msg_close(&message);
}

void ZmqPipeline::Close()
{
    // Receivers that still wait, when the flow gave up early, leave their
    // receive call once the context shuts down.
    zmq_ctx_shutdown(m_context);
    // Threads blocked in a receive return with an error once the context has shut down, so these
    // joins finish.
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    const int noLinger = 0;
    for (auto& sockets : m_push) {
        for (void* socket : sockets) {
            // A linger of 0 drops unsent messages, so closing and terminating do not wait for
            // them.
            zmq_setsockopt(socket, ZMQ_LINGER, &noLinger, sizeof noLinger);
            zmq_close(socket);
        }
    }
    for (void* socket : m_pull)
        zmq_close(socket);
    m_push.clear();
    m_pull.clear();
    // Terminated only after every socket is closed.
    zmq_ctx_term(m_context);
    m_context = nullptr;
}

}  // namespace bench
