#include "network/SocketOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/ProtocolException.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "logger/ProtocolMessages.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/ThreadWakeUp.h"
#include "platform/TlsConnection.h"

namespace Ulmaro::SocketOps {

namespace {

constexpr int kIntegerAttempts = 5;
// What a receive that waits without a buffer takes at most: a tag, a short
// string; the rest of a longer message follows without a wait.
constexpr size_t kFirstReceiveBytes = 512;
constexpr uint32_t kEmptyReceivePauseMilliseconds = 50;

// A client refused in TLS 1.3 learns why from an alert that follows its own
// first bytes; closed with those unread, the connection would be reset and
// the alert lost. So they are read and dropped until the client closes, for
// a short while.
void lingerAfterRefusal(int fd) {
    constexpr uint32_t kLingerMilliseconds = 2000;
    constexpr size_t kLingerBytes = 64 * 1024;
    Platform::Network& network = Platform::currentNetwork();
    Platform::Clock& clock = Platform::currentClock();
    const int64_t deadline = clock.monotonicMilliseconds() + kLingerMilliseconds;
    char scratch[4096];
    size_t dropped = 0;
    while (dropped < kLingerBytes) {
        const int64_t left = deadline - clock.monotonicMilliseconds();
        bool ready = false;
        if (left <= 0 || network.waitReadable(fd, static_cast<uint32_t>(left), ready) != 0 || !ready) return;
        size_t got = 0;
        if (network.receive(fd, scratch, sizeof scratch, got) != 0 || got == 0) return;
        dropped += got;
    }
}

}  // namespace

Platform::ThreadWakeUp wakeUpFor(int fd) {
    return Platform::ThreadWakeUp([fd] { Platform::currentNetwork().shutdown(fd); });
}

int32_t connect(SocketHandle& handle, uint32_t localAddress,
                const std::function<void(const Platform::Ipv4Address&)>& bound) {
    const ProtocolLog& log = handle.log();
    const std::string host = handle.getHost();
    const uint16_t port = handle.getPort();
    log.debug(3, "Connecting to " + host + " through port " + std::to_string(port));
    Platform::Network& network = Platform::currentNetwork();
    uint32_t address = 0;
    if (handle.noteError(network.resolveHost(host, address)) != 0) {
        const std::string errorText = getErrorText(handle);
        log.debug(1, "SocketOps: Unable to get host \"" + host + "\" by name");
        ParamStream params;
        params.appendString(host).appendString(errorText);
        log.error(ProtocolMessages::CANNOT_RESOLVE, params);
        return HOST_NOT_RESOLVED;
    }
    int fd = Platform::kNoSocket;
    if (handle.noteError(network.openStreamSocket(fd)) != 0) {
        log.debug(1, "SocketOps: Socket error: " + getErrorText(handle));
        return NO_SOCKET;
    }
    // Short tags and integers go out at once; the outcome plays no part.
    network.setNoDelay(fd);
    int32_t code = localAddress != 0 ? network.bind(fd, Platform::Ipv4Address{localAddress, 0}) : 0;
    if (code == 0 && localAddress != 0 && bound) {
        uint16_t localPort = 0;
        code = network.localPort(fd, localPort);
        if (code == 0) bound(Platform::Ipv4Address{localAddress, localPort});
    }
    if (code == 0) {
        const Platform::ThreadWakeUp wakeUp = wakeUpFor(fd);
        code = network.connect(fd, Platform::Ipv4Address{address, port}, kConnectTimeoutMilliseconds);
    }
    if (handle.noteError(code) != 0) {
        log.debug(1, "SocketOps: Socket error: " + getErrorText(handle));
        network.close(fd);
        return CONNECTION_FAILED;
    }
    // A socket the handle still held would be lost.
    if (handle.isOpen()) handle.close();
    handle.setSocket(fd);
    handle.setAddress(Platform::Ipv4Address{address, port});
    log.debug(3, "   Connected to " + host + " through port " + std::to_string(port));
    return CONNECTED;
}

bool sendBuffer(SocketHandle& handle, const void* bytes, int32_t count, int32_t& out) {
    if (!handle.isOpen()) {
        out = handle.noteError(EBADF);
        return false;
    }
    const int fd = handle.getSocket();
    size_t sent = 0;
    int32_t code = 0;
    {
        const Platform::ThreadWakeUp wakeUp = wakeUpFor(fd);
        const size_t wanted = static_cast<size_t>(std::max(count, 0));
        Platform::TlsConnection* tls = handle.tls();
        code = tls != nullptr ? tls->send(bytes, wanted, sent) : Platform::currentNetwork().send(fd, bytes, wanted, sent);
    }
    if (handle.noteError(code) != 0) {
        out = code;
        return false;
    }
    if (ConnectionActivity* activity = handle.activity()) activity->addSent(sent);
    out = static_cast<int32_t>(sent);
    return true;
}

bool sendInteger(SocketHandle& handle, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                                    static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    int32_t done = 0;
    while (done < 4) {
        int32_t out = 0;
        if (!sendBuffer(handle, bytes + done, 4 - done, out) || out <= 0) return false;
        done += out;
    }
    return true;
}

namespace {

// One receive of whatever has arrived into the handle's buffer, waiting no
// longer than the pace allows: 0, or the error (overrun when the peer fell
// behind the pace). Nothing is added when the peer closed.
int32_t receiveOnce(SocketHandle& handle, bool& overrun) {
    int32_t code = EBADF;
    size_t received = 0;
    overrun = false;
    ReceiveBuffer& input = handle.input();
    if (handle.isOpen()) {
        const int fd = handle.getSocket();
        Platform::Network& network = Platform::currentNetwork();
        Platform::Clock& clock = Platform::currentClock();
        ReceivePace& pace = handle.pace();
        const int64_t limit = pace.waitLimit(clock.monotonicMilliseconds());
        const Platform::ThreadWakeUp wakeUp = wakeUpFor(fd);
        code = 0;
        const bool paced = limit != ReceivePace::kNoLimit;
        bool none = true;
        Platform::TlsConnection* tls = handle.tls();
        // Bytes already there count even when the time is up; inside a
        // message, taking them first spares a wait on the socket.
        if (tls != nullptr) {
            const int64_t deadline =
                paced ? clock.monotonicMilliseconds() + limit : Platform::TlsConnection::kNoDeadline;
            // A connection waiting for its peer holds no buffer, neither its
            // own nor TLS's for the record: both are taken once bytes came.
            if (!tls->hasArrived()) {
                input.releaseIfEmpty();
                code = tls->awaitBytes(deadline);
                overrun = paced && code == ETIMEDOUT;
            }
            if (code == 0) code = tls->receiveArrived(input.space(), input.room(), received, none);
            // A record may arrive in pieces: the whole of it must come within the pace.
            if (code == 0 && none) {
                code = tls->receive(input.space(), input.room(), received, deadline);
                overrun = paced && code == ETIMEDOUT;
            }
            none = false;
        } else if (paced && !pace.awaitsMessage() && !pace.socketBounds(limit)) {
            // The rest of a message has mostly arrived: no wait first.
            code = network.receiveArrived(fd, input.space(), input.room(), received, none);
        }
        // A connection waiting for its peer holds no buffer.
        if (code == 0 && none && paced) input.releaseIfEmpty();
        if (code == 0 && none && paced && pace.socketBounds(limit)) {
            // A wait the socket's own time-out bounds: one receive, into the
            // transfer's block, or (no buffer held while waiting) onto the stack.
            if (input.inTransfer()) {
                code = network.receive(fd, input.space(), input.room(), received);
            } else {
                char first[kFirstReceiveBytes];
                code = network.receive(fd, first, sizeof first, received);
                if (code == 0 && received > 0) std::memcpy(input.space(), first, received);
            }
            overrun = code == ETIMEDOUT;
        } else if (code == 0 && none) {
            if (paced) {
                bool ready = false;
                code = network.waitReadable(fd, static_cast<uint32_t>(std::min<int64_t>(limit, UINT32_MAX)), ready);
                if (code == 0 && !ready) {
                    code = ETIMEDOUT;
                    overrun = true;
                }
            }
            if (code == 0) code = network.receive(fd, input.space(), input.room(), received);
        }
        if (code == 0) {
            input.produced(received);
            pace.noteReceived(received, clock.monotonicMilliseconds());
        }
    }
    return code;
}

// The same, where a failure closes the socket and is thrown (one that a
// receive ahead kept comes first).
void fill(SocketHandle& handle) {
    bool overrun = false;
    int32_t code = handle.takeKeptFailure(overrun);
    if (code == 0) code = receiveOnce(handle, overrun);
    if (handle.noteError(code) != 0) {
        const ProtocolLog& log = handle.log();
        const std::string errorText = describeFailure(handle, code);
        if (overrun && log.wants(1)) {
            log.debug(1, "SocketOps: Closing the connection with " + quoted(handle.getHost()) +
                                      ": the peer " + handle.pace().overrunText());
        }
        handle.close();
        // The end of the conversation is reported once, by whoever ends it.
        ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                     "SocketOps::receiveBuffer: Failed to receive: " + errorText);
    }
}

}  // namespace

void receiveBuffer(SocketHandle& handle, void* buffer, int32_t count, int32_t& out) {
    const size_t wanted = static_cast<size_t>(std::max(count, 0));
    ReceiveBuffer& input = handle.input();
    if (wanted > 0 && input.available() == 0) fill(handle);
    out = static_cast<int32_t>(input.take(buffer, wanted));
}

void receiveAhead(SocketHandle& handle) noexcept {
    try {
        if (handle.input().available() > 0 || handle.tls() != nullptr) return;
        const ReceivePace::Message message(handle.pace());
        bool overrun = false;
        const int32_t code = receiveOnce(handle, overrun);
        if (code != 0) handle.keepFailure(code, overrun);
    } catch (const std::bad_alloc&) {
        // No buffer now: the receive that follows meets the lack itself.
    }
}

const char* receiveArrived(SocketHandle& handle, size_t count, size_t& out) {
    ReceiveBuffer& input = handle.input();
    if (count > 0 && input.available() == 0) fill(handle);
    out = std::min(count, input.available());
    const char* bytes = input.data();
    input.consume(out);
    return bytes;
}

bool receiveInteger(SocketHandle& handle, int32_t& value) {
    unsigned char bytes[4] = {};
    int32_t received = 0;
    try {
        for (int attempt = 0; attempt < kIntegerAttempts && received < 4; ++attempt) {
            int32_t got = 0;
            receiveBuffer(handle, bytes + received, 4 - received, got);
            received += got;
            if (got == 0) sleepMilliseconds(kEmptyReceivePauseMilliseconds);
        }
    } catch (ProtocolException& e) {
        ULMARO_PASS_ON(e);
    }
    if (received < 4) return false;
    value = static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                                 uint32_t{bytes[3]});
    return true;
}

int32_t setListenerOptions(SocketHandle& handle) {
    Platform::Network& network = Platform::currentNetwork();
    const int32_t code = handle.noteError(network.setReuseAddress(handle.getSocket()));
    if (code != 0) return code;
    return handle.noteError(network.setNoDelay(handle.getSocket()));
}

int32_t setIdleTimeout(SocketHandle& handle, uint32_t seconds) {
    const int32_t code = handle.noteError(Platform::currentNetwork().setIdleTimeout(handle.getSocket(), seconds));
    handle.pace().setIdleTimeout(seconds, code == 0);
    return code;
}

int32_t startTls(SocketHandle& handle, std::shared_ptr<const Platform::TlsContext> context, uint32_t timeoutMilliseconds,
                 Platform::TlsFailure& failure, std::string& why) {
    const bool server = context->isServer();
    failure = Platform::TlsFailure::None;
    why.clear();
    if (!handle.isOpen()) return handle.noteError(EBADF);
    auto tls = std::make_unique<Platform::TlsConnection>(std::move(context), handle.getSocket());
    const Platform::ThreadWakeUp wakeUp = wakeUpFor(handle.getSocket());
    const int32_t code = tls->handshake(timeoutMilliseconds);
    if (handle.noteError(code) != 0) {
        failure = tls->failure();
        why = tls->failureText();
        if (server && failure != Platform::TlsFailure::Connection &&
            failure != Platform::TlsFailure::TimedOut) {
            lingerAfterRefusal(handle.getSocket());
        }
        return code;
    }
    handle.setTls(std::move(tls));
    return 0;
}

std::string describeFailure(const SocketHandle& handle, int32_t code) {
    const Platform::TlsConnection* tls = handle.tls();
    if (tls != nullptr && tls->failure() != Platform::TlsFailure::None) return "TLS: " + tls->failureText();
    return getErrorText(code);
}

std::string getErrorText(const SocketHandle& handle) { return getErrorText(handle.lastError()); }

std::string getErrorText(int32_t code) { return Platform::socketErrorDescription(code); }

}  // namespace Ulmaro::SocketOps
