// Stands in for the service manager's notification socket: a datagram
// socket of the test's own, named to the service through NOTIFY_SOCKET,
// that reads each message with the PID of the process that sent it.
#ifndef TESTS_HOST_NOTIFY_RECEIVER_H
#define TESTS_HOST_NOTIFY_RECEIVER_H

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

struct Notification {
    pid_t sender;
    std::string text;  // e.g. "WATCHDOG=1"
};

class NotifyReceiver {
public:
    // Binds a socket in `directory`.
    explicit NotifyReceiver(const std::filesystem::path& directory);
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool Bound() const { return m_fd >= 0; }
    // NOTIFY_SOCKET=<path>, for the service's environment.
    std::string Variable() const { return "NOTIFY_SOCKET=" + m_path.string(); }

    // Reads until `count` messages with `text` came from `sender`, or until
    // `timeout`; returns every message read meanwhile.
    std::vector<Notification> Receive(pid_t sender, const std::string& text, size_t count,
                                      std::chrono::milliseconds timeout);
    // What arrived until now and in the next `wait`.
    std::vector<Notification> Drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    // One message, or false when none came before `until`.
    bool Next(std::chrono::steady_clock::time_point until, Notification& message);

    int m_fd = -1;
    std::filesystem::path m_path;
};

// How many of `messages` came from `sender` and say `text`.
size_t Count(const std::vector<Notification>& messages, pid_t sender, const std::string& text);

#endif
