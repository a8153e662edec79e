/*
 * Opens a Unix datagram socket named "notify" in the given directory, with credential passing on,
 * and reads datagrams from it, each tagged with the PID of its sender. Next is the only reader: it
 * waits for one datagram until a deadline and takes the PID from the message's ancillary data.
 * Receive and Drain call Next in a loop against a single deadline. Receive stops early once Count
 * finds enough matching messages. The socket file is removed at destruction only when the bind
 * succeeded.
 */
#include "notify_receiver.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifyReceiver::NotifyReceiver(const std::filesystem::path& directory) : m_path(directory / "notify")
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the array leaves the
    // receiver unbound and Bound() false.
    if (m_path.string().size() >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, m_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The sender's credentials come with each message, as the service
    // manager asks for them to tell the main process from others.
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // m_fd is set only after socket, option and bind have all succeeded, so Bound() also means
        // the socket file exists at m_path.
        m_fd = fd;
    } else if (fd >= 0) {
        close(fd);
    }
}

NotifyReceiver::~NotifyReceiver()
{
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_path.c_str());
    }
}

bool NotifyReceiver::Next(std::chrono::steady_clock::time_point until, Notification& message)
{
    using namespace std::chrono;
    for (;;) {
        // Past the deadline this goes negative; it is clamped to 0 below, so a late call still
        // checks once for a queued datagram without blocking.
        const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return false;
        char text[4096];
        // Aligned for cmsghdr so the CMSG macros can read it in place; room for exactly one ucred.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(m_fd, &header, 0);
        // A failed receive retries against the same deadline.
        if (length < 0)
            continue;
        // sender starts at 0, so a datagram without credentials never keeps the previous message's
        // PID.
        message = {0, std::string(text, static_cast<size_t>(length))};
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
                message.sender = credentials.pid;
            }
        }
        return true;
    }
}

std::vector<Notification> NotifyReceiver::Receive(pid_t sender, const std::string& text, size_t count,
                                                  std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<Notification> messages;
    // Count is checked before each read, so a count of 0 reads nothing; with count 2 the loop ends
    // right after the second match, keeping any other messages read before it.
    for (Notification message; Count(messages, sender, text) < count && Next(until, message);)
        messages.push_back(message);
    return messages;
}

std::vector<Notification> NotifyReceiver::Drain(std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<Notification> messages;
    // With the default wait of 0, every poll has a timeout of 0, so only datagrams already queued
    // are returned.
    for (Notification message; Next(until, message);)
        messages.push_back(message);
    return messages;
}

size_t Count(const std::vector<Notification>& messages, pid_t sender, const std::string& text)
{
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const Notification& message) {
        return message.sender == sender && message.text == text;
    }));
}
