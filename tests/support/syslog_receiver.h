// Stands in for the system logger in tests: these machines have no syslog
// daemon and no /dev/log, so this binds the datagram socket there itself
// (which takes root) and collects every message sent to it.
#ifndef TESTS_SUPPORT_SYSLOG_RECEIVER_H
#define TESTS_SUPPORT_SYSLOG_RECEIVER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One entry as syslog(3) sends it: "<PRI>Mon DD HH:MM:SS ident[pid]: text".
struct SyslogMessage {
    int priority = -1;  // facility * 8 + severity, e.g. 30 for daemon.info
    std::string identity;
    long pid = 0;       // 0 when the sender did not ask for LOG_PID
    std::string text;
    std::string raw;

    // False when `raw` is not in the form above.
    static bool Parse(const std::string& raw, SyslogMessage& message);
};

class SyslogReceiver {
public:
    static constexpr const char* path = "/dev/log";

    // Binds unless another logger owns the path; a socket left behind with
    // no one reading it is taken over.
    SyslogReceiver();
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    bool Bound() const { return m_fd >= 0; }
    // Why binding failed; for a skip message.
    const std::string& Error() const { return m_error; }

    // The first message so far or within `timeout` that `match` accepts.
    std::optional<SyslogMessage> WaitFor(
        const std::function<bool(const SyslogMessage&)>& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything received so far, in arrival order.
    std::vector<SyslogMessage> Messages() const;

private:
    // Drains the socket on a thread of its own: the kernel queues only a few
    // datagrams and a sender blocks once the queue is full.
    void Receive();

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::string m_error;
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<SyslogMessage> m_messages;
    std::thread m_reader;
};

#endif
