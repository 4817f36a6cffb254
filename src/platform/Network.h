#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// A descriptor that stands for "no socket". A daemon may be handed
// descriptor 0, so 0 is a socket like any other.
constexpr int kNoSocket = -1;

// What the program shows for a failure of a call below: its text and its
// name, "Too many open files (EMFILE)", "Name or service not known
// (EAI_NONAME)". Safe from any thread.
std::string socketErrorDescription(int32_t code);
// Whether a name look-up failed only because the name or address has no entry.
bool isNoNameError(int32_t code);

// An IPv4 address and port, both in host byte order.
struct Ipv4Address {
    uint32_t address = 0;
    uint16_t port = 0;
};

// The dotted form of an IPv4 address in host byte order ("127.0.0.1").
std::string dottedAddress(uint32_t address);

// The ports this machine gives its outgoing connections
// (net.ipv4.ip_local_port_range). False when they cannot be read.
bool readEphemeralPortRange(uint16_t& low, uint16_t& high);

// The socket calls of the program: IPv4 TCP in blocking mode. Each call
// returns 0 or the errno value of its failure; the name look-ups return the
// resolver's own (negative) EAI_ number, or the errno value behind
// EAI_SYSTEM. Tests install their own implementation to make chosen calls
// fail.
class Network {
public:
    virtual ~Network() = default;

    // The first IPv4 address of a host name (thread-safe, unlike the old resolver).
    virtual int32_t resolveHost(const std::string& host, uint32_t& address) = 0;
    // The name that reverse DNS gives for an address; EAI_NONAME when it has none.
    virtual int32_t resolveAddress(uint32_t address, std::string& name) = 0;
    // A new stream socket, close-on-exec, so children never inherit it.
    virtual int32_t openStreamSocket(int& fd) = 0;
    virtual int32_t setNoDelay(int fd) = 0;
    virtual int32_t setReuseAddress(int fd) = 0;
    // Calls on the socket return EAGAIN instead of waiting (a listening
    // socket: accept when no connection waits).
    virtual int32_t setNonBlocking(int fd) = 0;
    // Receive and send time-outs (0: none) and keep-alive probes, so a
    // silent peer cannot hold a connection for ever. A timed-out call fails
    // with ETIMEDOUT.
    virtual int32_t setIdleTimeout(int fd, uint32_t seconds) = 0;
    // Connects within the time-out, then leaves the socket blocking.
    virtual int32_t connect(int fd, const Ipv4Address& peer, uint32_t timeoutMilliseconds) = 0;
    // One send; a peer that has gone is an error, never a signal.
    virtual int32_t send(int fd, const void* data, size_t count, size_t& sent) = 0;
    // One send of what the socket takes at once, without waiting: sent may
    // fall short, and a full socket gives EAGAIN.
    virtual int32_t sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) = 0;
    // One receive; received 0 means the peer closed its side.
    virtual int32_t receive(int fd, void* buffer, size_t count, size_t& received) = 0;
    // One receive of what has already arrived, without waiting; none when
    // nothing has. A network that cannot tell says none, and the caller
    // waits for the socket first.
    virtual int32_t receiveArrived(int /*fd*/, void* /*buffer*/, size_t /*count*/, size_t& received, bool& none) {
        received = 0;
        none = true;
        return 0;
    }
    // Up to count bytes of what has arrived, left there for the next receive,
    // without waiting; seen 0 when nothing has (or the peer closed).
    virtual int32_t peek(int fd, void* buffer, size_t count, size_t& seen) = 0;
    // Waits until at least bytes bytes are there to read, the peer closed its
    // side or the socket failed (each of them "ready"); ready stays false when
    // the time ran out first. So that a record is waited for whole, its bytes
    // left in the system meanwhile.
    virtual int32_t waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) = 0;
    // Ends both directions: wakes a thread blocked in a call on the socket.
    virtual int32_t shutdown(int fd) = 0;
    // Ends the receiving direction only: a thread blocked in a receive
    // returns (as from a peer that closed), while sends still go out.
    virtual int32_t shutdownReceive(int fd) = 0;
    virtual int32_t close(int fd) = 0;

    // Binds to a local address (0: every address) and port (0: one the
    // system chooses).
    virtual int32_t bind(int fd, const Ipv4Address& local) = 0;
    // Listens with the system's largest backlog.
    virtual int32_t listen(int fd) = 0;
    // Waits until the socket is readable (a listening one: a connection is
    // waiting); ready stays false when the time ran out first.
    virtual int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) = 0;
    // The next waiting connection, close-on-exec, with the peer's address.
    virtual int32_t accept(int fd, int& client, Ipv4Address& peer) = 0;
    // The local port a socket is bound to.
    virtual int32_t localPort(int fd, uint16_t& port) = 0;
    // The local address and port of a socket (an accepted one: where the peer reached us).
    virtual int32_t localAddress(int fd, Ipv4Address& local) = 0;
    // A descriptor held in reserve (of the null device, close-on-exec), to be
    // freed when the process runs out of descriptors; closed with close.
    virtual int32_t reserveDescriptor(int& fd) = 0;
};

class PosixNetwork : public Network {
public:
    int32_t resolveHost(const std::string& host, uint32_t& address) override;
    int32_t resolveAddress(uint32_t address, std::string& name) override;
    int32_t openStreamSocket(int& fd) override;
    int32_t setNoDelay(int fd) override;
    int32_t setReuseAddress(int fd) override;
    int32_t setNonBlocking(int fd) override;
    int32_t setIdleTimeout(int fd, uint32_t seconds) override;
    int32_t connect(int fd, const Ipv4Address& peer, uint32_t timeoutMilliseconds) override;
    int32_t send(int fd, const void* data, size_t count, size_t& sent) override;
    int32_t sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) override;
    int32_t receive(int fd, void* buffer, size_t count, size_t& received) override;
    int32_t receiveArrived(int fd, void* buffer, size_t count, size_t& received, bool& none) override;
    int32_t peek(int fd, void* buffer, size_t count, size_t& seen) override;
    int32_t waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) override;
    int32_t shutdown(int fd) override;
    int32_t shutdownReceive(int fd) override;
    int32_t close(int fd) override;
    int32_t bind(int fd, const Ipv4Address& local) override;
    int32_t listen(int fd) override;
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override;
    int32_t accept(int fd, int& client, Ipv4Address& peer) override;
    int32_t localPort(int fd, uint16_t& port) override;
    int32_t localAddress(int fd, Ipv4Address& local) override;
    int32_t reserveDescriptor(int& fd) override;
};

// Makes the process fit to serve many connections: a peer that goes away
// must not end it by SIGPIPE; each connection holds a descriptor, so the
// soft limit of open descriptors is raised to the hard one; and the
// allocator is set up for many short-lived threads (prepareAllocatorForThreads).
// False (errno in error) when the limit could not be raised; the rest is
// done regardless.
bool prepareProcessForNetworking(int& error);
// The most descriptors the process may have open (its soft limit).
uint64_t descriptorLimit();

// The network in use: the operating system's unless a test installed another.
Network& currentNetwork();
// Installs a network (tests); nullptr restores the operating system's.
// Returns the one installed before (nullptr: the operating system's). The
// caller keeps ownership and must restore before it goes away.
Network* installNetwork(Network* replacement);

}  // namespace Ulmaro::Platform
