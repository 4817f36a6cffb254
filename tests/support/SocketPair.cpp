#include "support/SocketPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

namespace UlmaroTest {

namespace {

// Port and host are both taken in host byte order and converted here; the default host is
// 127.0.0.1.
sockaddr_in loopback(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Resetting to -1 keeps a later close or destructor from closing a number the system may have
// handed out again.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

SocketPair::SocketPair(Kind kind) {
    if (kind == Kind::Local) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        first_ = fds[0];
        second_ = fds[1];
        return;
    }
    // The connect below completes against the listen backlog before accept is called, so one
    // thread builds both ends; the listener closes when the constructor returns, and the accepted
    // socket stays open.
    LoopbackListener listener;
    first_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(listener.port());
    if (first_ < 0 || ::connect(first_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeQuietly(first_);
        throw std::runtime_error("connect");
    }
    second_ = listener.accept();
    if (second_ < 0) {
        closeQuietly(first_);
        throw std::runtime_error("accept");
    }
    // Turns off Nagle's delay so small protocol messages go out at once; failures here are
    // ignored.
    const int on = 1;
    ::setsockopt(first_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(second_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

SocketPair::~SocketPair() {
    closeQuietly(first_);
    closeQuietly(second_);
}

int SocketPair::releaseFirst() {
    const int fd = first_;
    first_ = -1;
    return fd;
}

int SocketPair::releaseSecond() {
    const int fd = second_;
    second_ = -1;
    return fd;
}

void SocketPair::closeFirst() { closeQuietly(first_); }

void SocketPair::closeSecond() { closeQuietly(second_); }

void SocketPair::resetSecond() {
    // Linger on with a zero timeout makes close drop unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(second_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeQuietly(second_);
}

bool SocketPair::writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Shorter than count when the peer closes or recv fails: asking for 10 bytes after the peer sent 4
// and closed returns those 4.
std::string SocketPair::readUpTo(int fd, size_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, bytes.data() + done, count - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::string SocketPair::readToEnd(int fd) {
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) break;
        bytes.append(block, static_cast<size_t>(n));
    }
    return bytes;
}

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets bind pick a free port; getsockname then reads back which one.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeQuietly(fd_);
        throw std::runtime_error("listen");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { closeQuietly(fd_); }

int LoopbackListener::accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

void LoopbackListener::close() { closeQuietly(fd_); }

LoopbackClient::LoopbackClient(uint16_t port) : LoopbackClient(port, INADDR_LOOPBACK, 0) {}

LoopbackClient::LoopbackClient(uint16_t port, uint32_t to, uint32_t from)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in local = loopback(0, from);
    const sockaddr_in address = loopback(port, to);
    // The local bind happens only when from is nonzero, fixing the source address.
    if (fd_ < 0 || (from != 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeQuietly(fd_);
        throw std::runtime_error("connect");
    }
}

LoopbackClient::~LoopbackClient() { closeQuietly(fd_); }

void LoopbackClient::close() { closeQuietly(fd_); }

// Binds a throwaway socket to port 0 on the address, then closes it.
bool hasLoopbackAddress(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback(0, address);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

uint16_t unusedLoopbackPort() {
    // Only the first number of the file, the low end of the system's range, is read; 32768 stands
    // when the file is missing or unparsable.
    uint32_t systemLow = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u", &systemLow) != 1) systemLow = 32768;
        std::fclose(range);
    }
    constexpr uint32_t kLowest = 10000;
    // No room below the system's range: any unprivileged port.
    if (systemLow <= kLowest + 1000) systemLow = 65536;
    // Seeded once per process; concurrent callers draw under the mutex.
    static std::mutex mutex;  // guards random
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint16_t port = 0;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // With the low end at 32768, ports come from 10000 to 32767; when it was 11000 or
            // less, 65536 widens the range to 10000 through 65535.
            port = static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(kLowest, systemLow - 1)(random));
        }
        // Free on every address, as a server binds it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address = loopback(port);
        // Binding INADDR_ANY rather than loopback also proves the port is held on no other local
        // address.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        closeQuietly(fd);
        if (free) return port;
    }
    throw std::runtime_error("no unused port");
}

}  // namespace UlmaroTest
