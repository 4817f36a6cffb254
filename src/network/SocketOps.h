#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/SocketHandle.h"
#include "platform/ThreadWakeUp.h"
#include "platform/TlsContext.h"
#include "platform/TlsFailure.h"

// The socket operations under the message protocol: connecting a handle,
// raw bytes and 32-bit integers in network byte order, the listener's
// options and the texts of socket errors. Every blocking
// call can be woken by a forced end of its worker thread (the socket is
// shut down).
namespace Ulmaro::SocketOps {

enum ConnectResult : int32_t {
    CONNECTED = 0,
    HOST_NOT_RESOLVED = 1,
    NO_SOCKET = 2,
    CONNECTION_FAILED = 3,
};

// How long an outgoing connect may take before it fails with ETIMEDOUT.
constexpr uint32_t kConnectTimeoutMilliseconds = 30000;

// Opens a connection to the handle's host and port, from the local address
// given (0: the one the system chooses); the socket goes into the handle
// only when it is connected. With a local address, bound learns the address
// and port the connection will come from before it is made.
int32_t connect(SocketHandle& handle, uint32_t localAddress = 0,
                const std::function<void(const Platform::Ipv4Address&)>& bound = nullptr);
// One send: out gets the bytes the system took, or the error number.
bool sendBuffer(SocketHandle& handle, const void* bytes, int32_t count, int32_t& out);
// Four bytes, most significant first, all of them.
bool sendInteger(SocketHandle& handle, int32_t value);
// Up to count bytes: those the handle's buffer holds, else those one
// receive into it brings; out gets how many, 0 when the peer closed its
// side. The receive waits no longer than the handle's pace allows. A socket
// error, or a peer that falls behind that pace, closes the socket and throws
// ProtocolException PR_RECEIVE naming the error; whoever ends the
// conversation over it reports that.
void receiveBuffer(SocketHandle& handle, void* buffer, int32_t count, int32_t& out);
// One receive into the handle's buffer of what the peer sends next, waiting
// as for a new message, unless bytes are held already (or the bytes travel
// in TLS). It never throws nor closes the socket: a failure is kept for the
// next receive, which reports it as its own.
void receiveAhead(SocketHandle& handle) noexcept;
// As receiveBuffer, without a copy: the bytes stay in the handle's buffer,
// valid until its next receive.
const char* receiveArrived(SocketHandle& handle, size_t count, size_t& out);
// Four bytes, most significant first, in at most five receives with a 50 ms
// pause after each empty one. False when bytes are still missing.
bool receiveInteger(SocketHandle& handle, int32_t& value);
// Address reuse and no send delay: 0, or the error number of the failing one.
int32_t setListenerOptions(SocketHandle& handle);
// The idle time-out of an accepted connection (0: none): the pace its peer
// must keep (ReceivePace), send time-outs and keep-alive. 0 or the error number.
int32_t setIdleTimeout(SocketHandle& handle, uint32_t seconds);

// Runs the TLS handshake of the context's side on the handle's connected
// socket, done within the time (0: no limit), and from then on the handle's
// bytes travel in TLS. 0, or the error number with why and what failed
// (the socket is left as it is, for its owner to close).
int32_t startTls(SocketHandle& handle, std::shared_ptr<const Platform::TlsContext> context, uint32_t timeoutMilliseconds,
                 Platform::TlsFailure& failure, std::string& why);
// What a failure of a call on the handle was: the TLS failure when its TLS
// failed, else the text of the error number.
std::string describeFailure(const SocketHandle& handle, int32_t code);

// Shuts the socket down when the calling worker is ended by force, so a
// blocking call on it returns; for the lifetime of the result.
Platform::ThreadWakeUp wakeUpFor(int fd);

// The text of the handle's last socket error, or of a given one:
// "Connection refused (ECONNREFUSED)".
std::string getErrorText(const SocketHandle& handle);
std::string getErrorText(int32_t code);

}  // namespace Ulmaro::SocketOps
