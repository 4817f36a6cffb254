#pragma once

#include <cstdint>
#include <string>

#include "network/NetworkSettings.h"

namespace Ulmaro {

// The protocol side's settings as one configuration gave them (the server
// reads them: ProtocolSettingsReader). The core makes a new one at each
// configuration; a listener takes the one in force
// when it starts, each connection the one in force when it is accepted, and
// keeps it. Immutable once made; may be read from any thread.
struct ProtocolSettings {
    // A silent peer's receive fails after this ("protocol.network.connection.idle-timeout").
    static constexpr int32_t kDefaultIdleTimeoutSeconds = 600;
    // "protocol.network.max-connections": connections served at once.
    static constexpr int32_t kDefaultMaxConnections = 10000;
    // "protocol.network.tls.handshake-timeout": the handshake of an accepted
    // TLS connection, whatever the idle time-out says.
    static constexpr int32_t kDefaultTlsHandshakeSeconds = 10;
    // "protocol.network.connection.max-retries": how often the listener tries to bind.
    static constexpr int32_t kDefaultBindAttempts = 5;
    // "protocol.network.max-string-length".
    static constexpr int32_t kDefaultMaxStringLength = 1024 * 1024;

    int32_t idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
    int32_t maxConnections = kDefaultMaxConnections;
    // "protocol.network.max-connections-per-address": connections one peer
    // address may hold at once, 0 for no limit; missing, a tenth of
    // maxConnections, so that one address cannot shut every other out.
    int32_t maxConnectionsPerAddress = kDefaultMaxConnections / 10;
    int32_t tlsHandshakeSeconds = kDefaultTlsHandshakeSeconds;
    int32_t bindAttempts = kDefaultBindAttempts;
    int32_t maxStringLength = kDefaultMaxStringLength;
    // "protocol.network.connection.disable-status-check".
    bool statusCheckDisabled = false;
    // "protocol.crontab.show-inactive" and "show-removed".
    bool showInactiveJobs = false;
    bool showRemovedJobs = false;
    // Who may connect, and who may send control requests (empty: everyone).
    NetworkSettings::AccessLists access;

    bool mayConnect(uint32_t peer) const { return access.allow.allows(peer); }
    bool mayControl(uint32_t peer) const { return access.controlAllow.allows(peer); }
};

}  // namespace Ulmaro
