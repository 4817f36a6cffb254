/*
 * Implements the Network interface with POSIX IPv4 TCP sockets and the getaddrinfo resolver. Every
 * call returns 0 or an errno value; resolver failures come back as the resolver's own codes, which
 * socketErrorDescription tells apart from errno values by sign. Blocking calls rely on the send
 * and receive time-outs set by setIdleTimeout, and turn a time-out into ETIMEDOUT.
 * prepareProcessForNetworking readies the process before the first threads start, and
 * currentNetwork and installNetwork reach the implementation in use through ReplaceableService,
 * with PosixNetwork as its type.
 */
#include "platform/Network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Memory.h"
#include "platform/ReplaceableService.h"

namespace Ulmaro::Platform {

namespace {

// Maps a missing errno to EIO, so that a failure never reads as success (0).
int32_t lastError() { return errno != 0 ? errno : EIO; }

int32_t setIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : lastError();
}

// Ipv4Address holds address and port in host byte order; here both become network order, e.g. port
// 80 through htons and 0x7F000001 through htonl.
sockaddr_in toSockaddr(const Ipv4Address& peer) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.port);
    address.sin_addr.s_addr = htonl(peer.address);
    return address;
}

// Waits for a non-blocking connect to finish; 0 or the errno of its failure.
int awaitConnect(int fd, uint32_t timeoutMilliseconds) {
    using Steady = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll interrupted by a signal waits only for the time left,
    // not for the whole time-out again.
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        // The remainder rounds down: with 0.9 ms left it is 0, which counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR carries the outcome of the connect once the socket is writable.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        if (error != 0) return error;
        // A socket shut down while connecting reports no error but has no peer.
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return errno;
        return 0;
    }
}

}  // namespace

namespace {

// Names the resolver codes for descriptions; nullptr for a code it does not know, which the caller
// reports by number.
const char* resolverErrorName(int32_t code) {
    switch (code) {
        case EAI_BADFLAGS: return "EAI_BADFLAGS";
        case EAI_NONAME: return "EAI_NONAME";
        case EAI_AGAIN: return "EAI_AGAIN";
        case EAI_FAIL: return "EAI_FAIL";
        case EAI_NODATA: return "EAI_NODATA";
        case EAI_FAMILY: return "EAI_FAMILY";
        case EAI_SOCKTYPE: return "EAI_SOCKTYPE";
        case EAI_SERVICE: return "EAI_SERVICE";
        case EAI_ADDRFAMILY: return "EAI_ADDRFAMILY";
        case EAI_MEMORY: return "EAI_MEMORY";
        case EAI_OVERFLOW: return "EAI_OVERFLOW";
        default: return nullptr;
    }
}

// A resolver result as the calls report it: EAI_SYSTEM gives way to its errno.
int32_t resolverError(int result, int errnoValue) {
    // With EAI_SYSTEM the cause is in errno, which the caller captured right after the call and
    // cleared before it.
    if (result == EAI_SYSTEM) return errnoValue != 0 ? errnoValue : EIO;
    return result;
}

}  // namespace

// Non-negative codes are errno values; the rest are resolver codes, described by gai_strerror with
// their name.
std::string socketErrorDescription(int32_t code) {
    if (code >= 0) return errorDescription(code);
    const char* name = resolverErrorName(code);
    if (name == nullptr) return "unknown resolver error (" + std::to_string(code) + ")";
    return std::string(::gai_strerror(code)) + " (" + name + ")";
}

// Both codes mean the name exists in no usable form, as opposed to a failure of the lookup itself.
bool isNoNameError(int32_t code) { return code == EAI_NONAME || code == EAI_NODATA; }

bool readEphemeralPortRange(uint16_t& low, uint16_t& high) {
    std::string text;
    if (readWholeFile("/proc/sys/net/ipv4/ip_local_port_range", text) != 0) return false;
    // Two port numbers, blanks around them: "32768\t60999\n".
    uint32_t ports[2] = {0, 0};
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    for (uint32_t& port : ports) {
        while (position != end && std::isspace(static_cast<unsigned char>(*position))) ++position;
        const auto [after, error] = std::from_chars(position, end, port);
        // Values above 65535 are refused before narrowing to uint16_t; from_chars also refuses
        // signs and empty text.
        if (error != std::errc() || port > 65535) return false;
        position = after;
    }
    while (position != end && std::isspace(static_cast<unsigned char>(*position))) ++position;
    // Any other text after the two numbers, or a low end above the high end, makes the whole read
    // fail.
    if (position != end || ports[0] > ports[1]) return false;
    low = static_cast<uint16_t>(ports[0]);
    high = static_cast<uint16_t>(ports[1]);
    return true;
}

std::string dottedAddress(uint32_t address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &raw, text, sizeof text) == nullptr) return std::string();
    return text;
}

int32_t PosixNetwork::resolveHost(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Cleared so that an EAI_SYSTEM result reports this call's errno, not an earlier one.
    errno = 0;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0) return resolverError(result, errno);
    if (found == nullptr || found->ai_addr == nullptr) {
        if (found != nullptr) ::freeaddrinfo(found);
        // A result without an address is reported as a name with no data, which isNoNameError
        // recognises.
        return EAI_NODATA;
    }
    // Only the first address found is taken.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return 0;
}

int32_t PosixNetwork::resolveAddress(uint32_t address, std::string& name) {
    const sockaddr_in peer = toSockaddr(Ipv4Address{address, 0});
    char host[NI_MAXHOST] = {};
    errno = 0;
    const int result = ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                                     nullptr, 0, NI_NAMEREQD);
    if (result != 0) return resolverError(result, errno);
    name = host;
    return 0;
}

int32_t PosixNetwork::openStreamSocket(int& fd) {
    const int opened = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (opened < 0) return lastError();
    fd = opened;
    return 0;
}

int32_t PosixNetwork::setNoDelay(int fd) { return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

int32_t PosixNetwork::setReuseAddress(int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int32_t PosixNetwork::setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return lastError();
    return 0;
}

// A zero timeval means no time-out for SO_RCVTIMEO and SO_SNDTIMEO, so 0 seconds also turns
// keepalive off.
int32_t PosixNetwork::setIdleTimeout(int fd, uint32_t seconds) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return lastError();
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return lastError();
    return setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, seconds > 0 ? 1 : 0);
}

int32_t PosixNetwork::connect(int fd, const Ipv4Address& peer, uint32_t timeoutMilliseconds) {
    // The connect runs non-blocking only to bound its wait; the original flags are put back
    // afterwards whatever the outcome.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return lastError();
    const sockaddr_in address = toSockaddr(peer);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // An interrupted connect goes on in the background.
        if (error == EINTR || error == EINPROGRESS) error = awaitConnect(fd, timeoutMilliseconds);
    }
    // A failure to restore the flags is reported only when the connect itself succeeded, so the
    // connect's own error wins.
    if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
    return error;
}

int32_t PosixNetwork::send(int fd, const void* data, size_t count, size_t& sent) {
    sent = 0;
    for (;;) {
        // One send only: a partial write returns 0 with the count in sent, and the caller sends
        // the rest. MSG_NOSIGNAL turns a broken connection into EPIPE instead of SIGPIPE.
        const ssize_t result = ::send(fd, data, count, MSG_NOSIGNAL);
        if (result >= 0) {
            sent = static_cast<size_t>(result);
            return 0;
        }
        if (errno == EINTR) continue;
        // A blocking socket only gives EAGAIN when its send time-out ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ETIMEDOUT;
        return lastError();
    }
}

int32_t PosixNetwork::sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) {
    sent = 0;
    for (;;) {
        const ssize_t result = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result >= 0) {
            sent = static_cast<size_t>(result);
            return 0;
        }
        if (errno == EINTR) continue;
        // EWOULDBLOCK is reported as EAGAIN, so callers test a single code for a full send buffer.
        return errno == EWOULDBLOCK ? EAGAIN : lastError();
    }
}

int32_t PosixNetwork::receive(int fd, void* buffer, size_t count, size_t& received) {
    received = 0;
    for (;;) {
        // A result of 0 is the peer's orderly end of stream and is returned as success with
        // received at 0.
        const ssize_t result = ::recv(fd, buffer, count, 0);
        if (result >= 0) {
            received = static_cast<size_t>(result);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ETIMEDOUT;
        return lastError();
    }
}

// none separates "nothing has arrived yet" (none true) from the end of stream (received 0, none
// false).
int32_t PosixNetwork::receiveArrived(int fd, void* buffer, size_t count, size_t& received, bool& none) {
    received = 0;
    none = false;
    for (;;) {
        const ssize_t result = ::recv(fd, buffer, count, MSG_DONTWAIT);
        if (result >= 0) {
            received = static_cast<size_t>(result);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            none = true;
            return 0;
        }
        return lastError();
    }
}

int32_t PosixNetwork::peek(int fd, void* buffer, size_t count, size_t& seen) {
    seen = 0;
    for (;;) {
        // Looks at waiting bytes without taking them; when nothing waits, it succeeds with seen at
        // 0.
        const ssize_t result = ::recv(fd, buffer, count, MSG_PEEK | MSG_DONTWAIT);
        if (result >= 0) {
            seen = static_cast<size_t>(result);
            return 0;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : lastError();
    }
}

int32_t PosixNetwork::waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) {
    ready = false;
    // The socket is readable only from that many bytes on (or at its end);
    // back to one byte at once, as every other call expects.
    const int lowWater = static_cast<int>(std::clamp<size_t>(bytes, 1, INT_MAX));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) != 0) return lastError();
    const int32_t code = waitReadable(fd, timeoutMilliseconds, ready);
    const int one = 1;
    // A failure to reset the low-water mark is reported only when the wait itself succeeded.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0 && code == 0) return lastError();
    return code;
}

int32_t PosixNetwork::shutdown(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : lastError(); }

int32_t PosixNetwork::shutdownReceive(int fd) { return ::shutdown(fd, SHUT_RD) == 0 ? 0 : lastError(); }

int32_t PosixNetwork::close(int fd) {
    // Linux releases the descriptor even when close is interrupted.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return lastError();
}

int32_t PosixNetwork::bind(int fd, const Ipv4Address& local) {
    const sockaddr_in address = toSockaddr(local);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : lastError();
}

// SOMAXCONN asks for the largest backlog the system allows.
int32_t PosixNetwork::listen(int fd) { return ::listen(fd, SOMAXCONN) == 0 ? 0 : lastError(); }

int32_t PosixNetwork::waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) {
    ready = false;
    pollfd entry{fd, POLLIN, 0};
    // The time-out is clamped to 0x7FFFFFFF ms, so a large uint32_t never becomes a negative int,
    // which poll would take as waiting forever.
    const int result = ::poll(&entry, 1, static_cast<int>(std::min<uint32_t>(timeoutMilliseconds, 0x7FFFFFFF)));
    // An interrupted wait is a wait that ended early; the caller looks again.
    if (result < 0) return errno == EINTR ? 0 : lastError();
    // A socket shut down or in error is "ready": the next call on it reports why.
    ready = result > 0;
    return 0;
}

int32_t PosixNetwork::accept(int fd, int& client, Ipv4Address& peer) {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // SOCK_CLOEXEC keeps accepted sockets out of child programs; an interrupted accept is
        // retried.
        const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (accepted >= 0) {
            client = accepted;
            peer.address = ntohl(address.sin_addr.s_addr);
            peer.port = ntohs(address.sin_port);
            return 0;
        }
        if (errno != EINTR) return lastError();
    }
}

int32_t PosixNetwork::localPort(int fd, uint16_t& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return lastError();
    port = ntohs(address.sin_port);
    return 0;
}

int32_t PosixNetwork::localAddress(int fd, Ipv4Address& local) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return lastError();
    local.address = ntohl(address.sin_addr.s_addr);
    local.port = ntohs(address.sin_port);
    return 0;
}

// Holds one descriptor open on /dev/null and hands it to the caller, who must close it.
int32_t PosixNetwork::reserveDescriptor(int& fd) {
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened < 0) return lastError();
    fd = opened;
    return 0;
}

// A failed query or no limit both give UINT64_MAX, read as unlimited.
uint64_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

// Ignores SIGPIPE process-wide, sets the allocator up for many threads and raises the soft
// descriptor limit to the hard one; the allocator setup must precede the threads, so this runs
// before they start.
bool prepareProcessForNetworking(int& error) {
    ::signal(SIGPIPE, SIG_IGN);
    prepareAllocatorForThreads();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = errno;
        return false;
    }
    // Already at the hard limit: nothing to raise.
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = errno;
        return false;
    }
    return true;
}

using NetworkService = ReplaceableService<Network, PosixNetwork>;

Network& currentNetwork() { return NetworkService::current(); }

Network* installNetwork(Network* replacement) { return NetworkService::install(replacement); }

}  // namespace Ulmaro::Platform
