#pragma once

#include <cstdint>
#include <memory>

#include "platform/TlsContext.h"

namespace Ulmaro {

class ServerMetrics;

class SocketHandle;

// The start of a connection accepted on the TLS port: the server's side of
// the handshake, which must be done within its own time-out (never
// unbounded, whatever the idle time-out), counted in the metrics. A handshake that
// fails is logged with the peer and why (ERROR HANDSHAKE_FAILED, to the socket's log) and
// leaves the socket to be closed. Only static members, usable from any thread.
class TlsAcceptor {
public:
    TlsAcceptor() = delete;

    // True when the connection speaks TLS from now on.
    static bool accept(SocketHandle& socket, std::shared_ptr<const Platform::TlsContext> context,
                       uint32_t handshakeSeconds, ServerMetrics& metrics);
};

}  // namespace Ulmaro
