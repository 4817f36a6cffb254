#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/TlsFailure.h"

struct ssl_st;

namespace Ulmaro::Platform {

class TlsContext;

// One TLS connection (OpenSSL's SSL) over a connected socket. Its bytes
// travel through the network in use (currentNetwork), never straight to the
// socket, so that a replaced network sees and may break every one of them,
// in the handshake as in the data. The descriptor stays its owner's: closing
// it is the owner's, and shutting it down from another thread wakes a call
// blocked here. Calls return 0 or an errno value, as the network's do; a
// failure of TLS itself is EPROTO, with failure() and failureText() saying
// what it was. Used by one thread at a time.
class TlsConnection {
public:
    // No deadline for a receive.
    static constexpr int64_t kNoDeadline = INT64_MAX;

    // The side (client or server) is the context's.
    TlsConnection(std::shared_ptr<const TlsContext> context, int fd);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Runs the handshake; it must be done within the time (0: no limit), or
    // it fails with ETIMEDOUT. A client checks the server's certificate and
    // name; a server with client CAs checks the client's certificate. A
    // server holds no TLS state until the client's first record has come
    // whole: a peer that sends half a hello holds nothing but its bytes in
    // the system until the time is up. A server's handshake then runs on one
    // of its context's handshake threads while the caller waits: what it
    // takes and frees stays with neither the caller's thread nor its stack.
    int32_t handshake(uint32_t timeoutMilliseconds);
    // Whether the library's connection has been made (for tests and benchmarks).
    bool holdsState() const { return ssl_ != nullptr; }
    // Whether bytes of a record are held here already (decrypted or not),
    // so that a receive needs nothing from the network to begin.
    bool hasArrived() const;
    // Waits, no later than the deadline, until the network has bytes for
    // the connection: ETIMEDOUT after it. A receive that waits here first
    // holds no record buffer while the peer is silent.
    int32_t awaitBytes(int64_t deadline);
    // Sends every byte (sent gets the count), or fails.
    int32_t send(const void* data, size_t count, size_t& sent);
    // One receive of at most count bytes, waiting no later than the deadline
    // (a monotonic time of the clock in use) for the bytes of a record:
    // ETIMEDOUT after it. received 0: the peer closed the connection.
    int32_t receive(void* buffer, size_t count, size_t& received, int64_t deadline = kNoDeadline);
    // Bytes that have already arrived and been decrypted, without waiting;
    // none when there are none.
    int32_t receiveArrived(void* buffer, size_t count, size_t& received, bool& none);
    // Tells the peer the connection ends (once, without waiting for its
    // answer), when nothing has failed; the socket stays open.
    void close();

    TlsFailure failure() const { return failure_; }
    // What failed, for a log line: "certificate has expired", "wrong version number".
    const std::string& failureText() const { return failureText_; }
    // "TLSv1.3" once the handshake is done.
    std::string protocolVersion() const;
    // Whether the handshake resumed an earlier session.
    bool resumed() const;
    // The subject of the peer's certificate (RFC 2253); empty without one.
    const std::string& peerSubject() const { return peerSubject_; }

    // What the connection's transport calls: one network receive or send.
    int transportRead(char* buffer, int size);
    int transportWrite(const char* data, int size);

private:
    // The result of a failed call: notes failure and text, returns the error.
    int32_t failed(int result, bool handshaking);
    // The handshake itself, on the calling thread, done by the deadline.
    int32_t handshakeUntil(int64_t deadline);
    // The failure of a connection the library had no memory for.
    int32_t noMemory();
    // The library's connection, made at the first need; false without memory.
    bool makeSsl();
    // Waits, no later than the deadline, until the peer's first record is
    // there whole (left in the system), or bytes that are no handshake
    // record, or the end of the connection: what the library then reads.
    int32_t awaitFirstRecord(int64_t deadline);
    // A failure of the network while no call of the library ran.
    int32_t failedWaiting(int32_t code, bool handshaking);

    std::shared_ptr<const TlsContext> context_;
    const int fd_;
    ssl_st* ssl_ = nullptr;
    int64_t deadline_ = kNoDeadline;
    // The network's error behind a failed transport call (0: none).
    int32_t transportError_ = 0;
    bool established_ = false;
    bool broken_ = false;
    TlsFailure failure_ = TlsFailure::None;
    std::string failureText_;
    std::string peerSubject_;
};

}  // namespace Ulmaro::Platform
