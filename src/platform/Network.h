#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// A descriptor that stands for "no socket". A daemon may be handed
// descriptor 0, so 0 is a socket like any other.
constexpr int kNoSocket = -1;

// The Windows socket error numbers that the system's messages print. Every
// call of the network layer reports its failure as one of these (errno and
// resolver errors are translated), so the texts and coded parameters stay
// what the administrators know.
namespace SocketError {
constexpr int32_t kInterrupted = 10004;
constexpr int32_t kAccess = 10013;
constexpr int32_t kFault = 10014;
constexpr int32_t kInvalid = 10022;
constexpr int32_t kTooManyFiles = 10024;
constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kInProgress = 10036;
constexpr int32_t kAlready = 10037;
constexpr int32_t kNotSocket = 10038;
constexpr int32_t kProtocolType = 10041;
constexpr int32_t kProtocolNotSupported = 10043;
constexpr int32_t kSocketNotSupported = 10044;
constexpr int32_t kFamilyNotSupported = 10047;
constexpr int32_t kAddressInUse = 10048;
constexpr int32_t kAddressNotAvailable = 10049;
constexpr int32_t kNetworkDown = 10050;
constexpr int32_t kNetworkUnreachable = 10051;
constexpr int32_t kOperationNotSupported = 10045;
constexpr int32_t kConnectionAborted = 10053;
constexpr int32_t kConnectionReset = 10054;
constexpr int32_t kNoBuffers = 10055;
constexpr int32_t kIsConnected = 10056;
constexpr int32_t kNotConnected = 10057;
constexpr int32_t kTimedOut = 10060;
constexpr int32_t kConnectionRefused = 10061;
constexpr int32_t kHostUnreachable = 10065;
constexpr int32_t kNotInitialised = 10093;
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kTryAgain = 11002;
constexpr int32_t kNoRecovery = 11003;
constexpr int32_t kNoData = 11004;
}  // namespace SocketError

// The Windows number of an errno value. Values without a counterpart keep
// their errno number, which no Windows number collides with.
int32_t socketErrorOfErrno(int errnoValue);
// The Windows number of a getaddrinfo/getnameinfo result; other failures keep
// their (negative) resolver number.
int32_t socketErrorOfResolver(int resolverResult, int errnoValue);

// An IPv4 address and port, both in host byte order.
struct Ipv4Address {
    uint32_t address = 0;
    uint16_t port = 0;
};

// The dotted form of an IPv4 address in host byte order ("127.0.0.1").
std::string dottedAddress(uint32_t address);

// The socket calls of the program: IPv4 TCP in blocking mode. Each call
// returns 0 or the Windows error number of its failure. Tests install their
// own implementation to make chosen calls fail.
class Network {
public:
    virtual ~Network() = default;

    // The first IPv4 address of a host name (thread-safe, unlike the old resolver).
    virtual int32_t resolveHost(const std::string& host, uint32_t& address) = 0;
    // The name that reverse DNS gives for an address; kNoData when it has none.
    virtual int32_t resolveAddress(uint32_t address, std::string& name) = 0;
    // A new stream socket, close-on-exec, so children never inherit it.
    virtual int32_t openStreamSocket(int& fd) = 0;
    virtual int32_t setNoDelay(int fd) = 0;
    virtual int32_t setReuseAddress(int fd) = 0;
    // Receive and send time-outs (0: none) and keep-alive probes, so a
    // silent peer cannot hold a connection for ever. A timed-out call fails
    // with kTimedOut.
    virtual int32_t setIdleTimeout(int fd, uint32_t seconds) = 0;
    // Connects within the time-out, then leaves the socket blocking.
    virtual int32_t connect(int fd, const Ipv4Address& peer, uint32_t timeoutMilliseconds) = 0;
    // One send; a peer that has gone is an error, never a signal.
    virtual int32_t send(int fd, const void* data, size_t count, size_t& sent) = 0;
    // One receive; received 0 means the peer closed its side.
    virtual int32_t receive(int fd, void* buffer, size_t count, size_t& received) = 0;
    // Ends both directions: wakes a thread blocked in a call on the socket.
    virtual int32_t shutdown(int fd) = 0;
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
    // A second descriptor of the same socket, close-on-exec: shutting it
    // down ends the socket for every holder, closing it ends only itself.
    virtual int32_t duplicate(int fd, int& copy) = 0;
};

class PosixNetwork : public Network {
public:
    int32_t resolveHost(const std::string& host, uint32_t& address) override;
    int32_t resolveAddress(uint32_t address, std::string& name) override;
    int32_t openStreamSocket(int& fd) override;
    int32_t setNoDelay(int fd) override;
    int32_t setReuseAddress(int fd) override;
    int32_t setIdleTimeout(int fd, uint32_t seconds) override;
    int32_t connect(int fd, const Ipv4Address& peer, uint32_t timeoutMilliseconds) override;
    int32_t send(int fd, const void* data, size_t count, size_t& sent) override;
    int32_t receive(int fd, void* buffer, size_t count, size_t& received) override;
    int32_t shutdown(int fd) override;
    int32_t close(int fd) override;
    int32_t bind(int fd, const Ipv4Address& local) override;
    int32_t listen(int fd) override;
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override;
    int32_t accept(int fd, int& client, Ipv4Address& peer) override;
    int32_t localPort(int fd, uint16_t& port) override;
    int32_t duplicate(int fd, int& copy) override;
};

// Makes the process fit to serve many connections: a peer that goes away
// must not end it by SIGPIPE, and each connection holds a descriptor, so the
// soft limit of open descriptors is raised to the hard one. False (errno in
// error) when the limit could not be raised; SIGPIPE is ignored regardless.
bool prepareProcessForNetworking(int& error);

// The network in use: the operating system's unless a test installed another.
Network& currentNetwork();
// Installs a network (tests); nullptr restores the operating system's.
// Returns the one installed before (nullptr: the operating system's). The
// caller keeps ownership and must restore before it goes away.
Network* installNetwork(Network* replacement);

}  // namespace Ulmaro::Platform
