/*
 * Receives datagrams on a Unix socket bound inside a new temporary directory, for a test that
 * plays a service manager. The constructor leaves the descriptor at -1 on any failure, so ready()
 * tells whether receiving can work. The destructor closes the socket and deletes the directory.
 * receive waits with poll, then takes one datagram with recvmsg together with the kernel's arrival
 * stamp. awaitLine calls receive repeatedly until its deadline and matches whole lines of each
 * datagram.
 */
#include "support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace UlmaroTest {

NotifySocket::NotifySocket() {
    char pattern[] = "/tmp/ulmaro-notify-XXXXXX";
    // mkdtemp rewrites the X's in place, so pattern then holds the created directory's name; once
    // set, the destructor removes it even if a later step fails.
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    path_ = directory_ + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL copied below, so a path that long leaves the
    // object not ready.
    if (path_.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The kernel stamps each datagram as it arrives, however late it is read.
    const int on = 1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string NotifySocket::receive(int32_t timeoutMilliseconds, int64_t* arrivedMilliseconds) {
    if (fd_ < 0) return "";
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or a poll error gives the same empty result as no datagram.
    if (::poll(&waiting, 1, timeoutMilliseconds) <= 0) return "";
    // A datagram socket discards whatever does not fit, so a longer datagram comes back cut to its
    // first 4096 bytes.
    char buffer[4096];
    iovec data{buffer, sizeof(buffer)};
    // Room for one timestamp control message, aligned as the CMSG macros require.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    // An empty datagram also comes back empty, the same as a timeout.
    if (got <= 0) return "";
    if (arrivedMilliseconds != nullptr) {
        *arrivedMilliseconds = -1;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            // Seconds and microseconds become milliseconds: tv_sec 12 and tv_usec 345678 give
            // 12345.
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp{};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
                *arrivedMilliseconds = static_cast<int64_t>(stamp.tv_sec) * 1000 + stamp.tv_usec / 1000;
            }
        }
    }
    return std::string(buffer, static_cast<size_t>(got));
}

bool NotifySocket::awaitLine(const std::string& line, int32_t timeoutMilliseconds, std::vector<std::string>* seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The remaining time is recomputed each round, so datagrams that do not match cannot
        // stretch the total wait past the deadline.
        if (left <= 0) return false;
        const std::string datagram = receive(static_cast<int32_t>(left));
        if (datagram.empty()) continue;
        if (seen != nullptr) seen->push_back(datagram);
        size_t start = 0;
        // Each newline-separated piece is compared whole. In "READY=1\nSTATUS=up", "READY=1"
        // matches the first piece, but "READY" matches no piece. A trailing newline adds an empty
        // final piece, because start may equal the size.
        while (start <= datagram.size()) {
            const size_t lineEnd = datagram.find('\n', start);
            if (datagram.compare(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start, line) == 0) return true;
            if (lineEnd == std::string::npos) break;
            start = lineEnd + 1;
        }
    }
}

}  // namespace UlmaroTest
