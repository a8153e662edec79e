/*
 * Takes the place of the system logger at /dev/log on a datagram socket, with a reader thread that
 * parses each datagram and stores it. The constructor removes a stale socket, binds, opens the
 * wake-up pipe and starts Receive; m_fd is set only once all of these succeed. The destructor
 * closes the pipe's write end to stop the reader before closing the socket. WaitFor and Messages
 * read the stored list under m_lock, and m_arrived wakes waiters.
 */
#include "support/syslog_receiver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_un Address()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed first and the copy is limited to one byte less than sun_path, so the
    // path always ends in a zero byte.
    std::strncpy(address.sun_path, SyslogReceiver::path, sizeof(address.sun_path) - 1);
    return address;
}

// A socket file that refuses connections has no reader: a leftover.
bool IsAbandonedSocket()
{
    struct stat status {};
    if (lstat(SyslogReceiver::path, &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const sockaddr_un address = Address();
    // Only a refused connection counts as abandoned; any other error, such as lacking permission,
    // leaves the file in place.
    const bool refused =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    close(probe);
    return refused;
}

}

bool SyslogMessage::Parse(const std::string& raw, SyslogMessage& message)
{
    message = SyslogMessage{};
    message.raw = raw;
    const size_t close = raw.find('>');
    // Requires a '<' first and a '>' at index 2 or later, so "<>" fails before stoi; a non-numeric
    // priority throws and is rejected.
    if (raw.empty() || raw[0] != '<' || close == std::string::npos || close < 2)
        return false;
    try {
        message.priority = std::stoi(raw.substr(1, close - 1));
    } catch (...) {
        return false;
    }
    // The time stamp is fixed width: "Mon DD HH:MM:SS ".
    const size_t header = close + 1 + 16;
    if (raw.size() < header)
        return false;
    const size_t colon = raw.find(": ", header);
    if (colon == std::string::npos)
        return false;
    std::string tag = raw.substr(header, colon - header);
    message.text = raw.substr(colon + 2);
    const size_t bracket = tag.rfind('[');
    if (!tag.empty() && tag.back() == ']' && bracket != std::string::npos) {
        message.pid = std::strtol(tag.c_str() + bracket + 1, nullptr, 10);
        tag.erase(bracket);
    }
    message.identity = tag;
    return true;
}

SyslogReceiver::SyslogReceiver()
{
    // A stale socket file has to be removed first, or bind would fail on the existing path.
    if (IsAbandonedSocket())
        unlink(path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = std::string("socket: ") + std::strerror(errno);
        return;
    }
    const sockaddr_un address = Address();
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        m_error = std::string("cannot bind ") + path + ": " + std::strerror(errno);
        close(fd);
        return;
    }
    // Every local process may log, as with a real logger.
    chmod(path, 0666);
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        close(fd);
        unlink(path);
        return;
    }
    // m_fd is set only on success, so Bound() is false and the destructor does nothing after any
    // failure above.
    m_fd = fd;
    m_reader = std::thread(&SyslogReceiver::Receive, this);
}

SyslogReceiver::~SyslogReceiver()
{
    if (m_fd < 0)
        return;
    // Closing the write end wakes poll on the read end so Receive returns; join comes before
    // closing m_fd so the reader never polls a closed descriptor.
    close(m_wake[1]);
    m_reader.join();
    close(m_wake[0]);
    close(m_fd);
    unlink(path);
}

void SyslogReceiver::Receive()
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake-up is checked first, so datagrams still queued at shutdown are not read.
        if (fds[1].revents != 0)
            return;
        const ssize_t size = recv(m_fd, buffer.data(), buffer.size(), 0);
        if (size < 0)
            continue;
        std::string raw(buffer.data(), static_cast<size_t>(size));
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0'))
            raw.pop_back();
        SyslogMessage message;
        // The message is kept even when Parse fails, with priority -1 and only raw filled.
        SyslogMessage::Parse(raw, message);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(std::move(message));
        }
        m_arrived.notify_all();
    }
}

std::optional<SyslogMessage> SyslogReceiver::WaitFor(
    const std::function<bool(const SyslogMessage&)>& match,
    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_lock);
    size_t checked = 0;
    for (;;) {
        // `checked` persists across wake-ups, so each message is tested once.
        for (; checked < m_messages.size(); ++checked) {
            if (match(m_messages[checked]))
                return m_messages[checked];
        }
        // A timeout ends the wait only after every stored message has been checked.
        if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
            checked == m_messages.size())
            return std::nullopt;
    }
}

std::vector<SyslogMessage> SyslogReceiver::Messages() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}
