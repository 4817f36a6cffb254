#pragma once

#include <cstdint>
#include <string>

namespace UlmaroTest {

// Two connected stream sockets for a conversation inside one test: loopback
// TCP by default, or a local socket pair. Both ends close with the object
// unless handed over.
class SocketPair {
public:
    enum class Kind { Tcp, Local };

    explicit SocketPair(Kind kind = Kind::Tcp);
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int first() const { return first_; }
    int second() const { return second_; }
    // Gives an end up without closing it (its new owner closes it).
    int releaseFirst();
    int releaseSecond();
    void closeFirst();
    void closeSecond();
    // Closes the second end so that the first sees a reset instead of an
    // orderly end (TCP only).
    void resetSecond();

    // Writes all bytes to an end; false on failure.
    static bool writeAll(int fd, const std::string& bytes);
    // Reads until count bytes or the end of the stream.
    static std::string readUpTo(int fd, size_t count);
    // Everything until the peer closes.
    static std::string readToEnd(int fd);

private:
    int first_ = -1;
    int second_ = -1;
};

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }
    // The next connection (blocking); -1 on failure.
    int accept();
    // Stops listening; the port is then refused.
    void close();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A connection to a port on 127.0.0.1, or on another local address and from
// a chosen one, closed with the object.
class LoopbackClient {
public:
    // Throws std::runtime_error when the port cannot be reached.
    explicit LoopbackClient(uint16_t port);
    // Addresses in host byte order; from 0 lets the system choose.
    LoopbackClient(uint16_t port, uint32_t to, uint32_t from);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    int fd() const { return fd_; }
    bool send(const std::string& bytes) const { return SocketPair::writeAll(fd_, bytes); }
    std::string read(size_t count) const { return SocketPair::readUpTo(fd_, count); }
    std::string readToEnd() const { return SocketPair::readToEnd(fd_); }
    void close();

private:
    int fd_ = -1;
};

// Whether a socket can be bound to the local address (127.0.0.2 and the
// like need the loopback range routed to this host, as Linux does).
bool hasLoopbackAddress(uint32_t address);

// A port on which nothing listens just now, on any address (bound once, then
// released). It lies below the system's range of ports of its own choosing,
// so that no socket bound to port 0 or connecting out takes it after this
// check; only another test's choice of the same port can, which the tests
// that listen on it retry. Safe from several threads.
uint16_t unusedLoopbackPort();

}  // namespace UlmaroTest
