/*
 * Opens many non-blocking TCP connections from one local address to a port and keeps them open.
 * The constructor starts each connect without waiting for it and stops at the first socket, bind
 * or connect failure, so made() can be lower than count. held polls every socket once without
 * blocking and counts those that are writable and have no read, hangup or error event.
 */
#include "support/IdleConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace UlmaroTest {

namespace {

sockaddr_in addressOf(uint32_t address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    return where;
}

}  // namespace

IdleConnections::IdleConnections(uint32_t from, uint32_t to, uint16_t port, size_t count) {
    // Port 0 lets the system pick each local port, so the connections share only the address.
    const sockaddr_in local = addressOf(from, 0);
    const sockaddr_in remote = addressOf(to, port);
    fds_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        // EINPROGRESS is the normal answer of a non-blocking connect still under way, so it counts
        // as started.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
    }
}

IdleConnections::~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
}

size_t IdleConnections::held() const {
    std::vector<pollfd> polled;
    polled.reserve(fds_.size());
    for (const int fd : fds_) polled.push_back(pollfd{fd, POLLIN | POLLOUT | POLLRDHUP, 0});
    // A time-out of 0 makes poll report the current state at once; if poll fails, none are
    // counted.
    if (::poll(polled.data(), polled.size(), 0) < 0) return 0;
    size_t count = 0;
    for (const pollfd& entry : polled) {
        // Readable data or a hangup means the server sent something or closed, so the connection
        // is no longer idle.
        const bool ended = (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if ((entry.revents & POLLOUT) != 0 && !ended) ++count;
    }
    return count;
}

}  // namespace UlmaroTest
