#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/ConnectionActivity.h"

namespace Ulmaro {

// The connections open now, for the metrics address's /connections page: an
// array of objects with "peer", "host" (null when unknown), "tls", "cert"
// (the client certificate's subject, null without one), "since" (UTC,
// RFC 3339), "since_seconds", "bytes_received", "bytes_sent" and "state"
// ("idle", "message", "file"), the oldest first. Stateless; safe from any
// thread (hostOf as well, which must be).
class ConnectionListing {
public:
    ConnectionListing() = delete;

    // The host of a peer address (dotted, without the port): the client-info
    // store's, for the server.
    using HostOf = std::function<std::optional<std::string>(const std::string& address)>;

    static std::string json(const std::vector<std::shared_ptr<const ConnectionActivity>>& connections,
                            const HostOf& hostOf = nullptr);
};

}  // namespace Ulmaro
