#pragma once

#include <cstdint>
#include <memory>

#include "platform/TlsContext.h"

namespace Ulmaro {

class ServerMetrics;

class SocketHandle;

// The start of a connection accepted on the TLS port: the server's side of
// the handshake, which must be done within the connection's idle time-out
// (the slow-peer rule, 0: no limit), counted in the metrics. A handshake that
// fails is logged with the peer and why (ERROR HANDSHAKE_FAILED, to the socket's log) and
// leaves the socket to be closed. Only static members, usable from any thread.
class TlsAcceptor {
public:
    TlsAcceptor() = delete;

    // True when the connection speaks TLS from now on.
    static bool accept(SocketHandle& socket, std::shared_ptr<const Platform::TlsContext> context,
                       uint32_t idleSeconds, ServerMetrics& metrics);
};

}  // namespace Ulmaro
