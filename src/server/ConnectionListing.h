#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/ConnectionActivity.h"

namespace Ulmaro {

// The connections open now, for the metrics address's /connections page: an
// array of objects with "peer", "since" (UTC, RFC 3339), "since_seconds",
// "bytes_received", "bytes_sent" and "state" ("idle", "message", "file"),
// the oldest first. Stateless; safe from any thread.
class ConnectionListing {
public:
    ConnectionListing() = delete;

    static std::string json(const std::vector<std::shared_ptr<const ConnectionActivity>>& connections);
};

}  // namespace Ulmaro
