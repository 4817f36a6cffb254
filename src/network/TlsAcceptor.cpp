/*
 * Runs the server side of a TLS handshake on an accepted socket within a bounded time-out and
 * records the outcome in the metrics. On success it tags the connection's activity with the peer's
 * certificate subject and may log the protocol details. On a null context or a failed handshake it
 * counts the failure by kind and logs HANDSHAKE_FAILED with the host and the reason.
 */
#include "network/TlsAcceptor.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/ServerMetrics.h"
#include "common/StringUtils.h"
#include "logger/ProtocolMessages.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"

namespace Ulmaro {

bool TlsAcceptor::accept(SocketHandle& socket, std::shared_ptr<const Platform::TlsContext> context,
                         uint32_t handshakeSeconds, ServerMetrics& metrics) {
    const ProtocolLog& log = socket.log();
    Platform::TlsFailure failure = Platform::TlsFailure::None;
    std::string why;
    // A null context fails as a Protocol failure without starting TLS. Otherwise seconds become
    // milliseconds in 64 bits, capped at UINT32_MAX: 30 s gives 30000, while 5000000 s (5e9 ms) is
    // capped.
    if (!context) {
        failure = Platform::TlsFailure::Protocol;
        why = "no certificate is in force";
    } else if (SocketOps::startTls(socket, std::move(context),
                                   static_cast<uint32_t>(std::min<uint64_t>(uint64_t{handshakeSeconds} * 1000, UINT32_MAX)),
                                   failure, why) == 0) {
        // startTls returns 0 on success.
        metrics.tlsHandshakes().add();
        if (ConnectionActivity* activity = socket.activity()) activity->setTls(socket.tls()->peerSubject());
        if (log.wants(4)) {
            const Platform::TlsConnection& tls = *socket.tls();
            log.debug(4, "TLS with " + quoted(socket.getHost()) + ": " + tls.protocolVersion() +
                             (tls.resumed() ? ", resumed" : "") +
                             (tls.peerSubject().empty() ? "" : ", certificate " + tls.peerSubject()));
        }
        return true;
    }
    // Reached both for a null context and for a failed startTls, which set failure and why.
    metrics.tlsHandshakeFailures(failure).add();
    ParamStream params;
    params.appendString(socket.getHost()).appendString(why);
    log.error(ProtocolMessages::HANDSHAKE_FAILED, params);
    return false;
}

}  // namespace Ulmaro
