/*
 * Builds the /connections listing: one JSON object per connection, in the order the connections
 * are given. It then passes the array to JsonText::listing for the text.
 */
#include "server/ConnectionListing.h"

#include <json/json.h>

#include "common/DateTime.h"
#include "server/JsonText.h"

namespace Ulmaro {

std::string ConnectionListing::json(const std::vector<std::shared_ptr<const ConnectionActivity>>& connections,
                                   const HostOf& hostOf) {
    Json::Value list(Json::arrayValue);
    for (const std::shared_ptr<const ConnectionActivity>& connection : connections) {
        Json::Value entry(Json::objectValue);
        const std::string& peer = connection->peer();
        entry["peer"] = peer;
        const std::optional<std::string> host = hostOf ? hostOf(peer.substr(0, peer.rfind(':'))) : std::nullopt;
        entry["host"] = host ? Json::Value(*host) : Json::Value(Json::nullValue);
        entry["tls"] = connection->tls();
        const std::string certificate = connection->certificate();
        entry["cert"] = certificate.empty() ? Json::Value(Json::nullValue) : Json::Value(certificate);
        // since is acceptedSeconds narrowed to 32 bits for DateTime; since_seconds keeps the full
        // 64-bit count.
        entry["since"] = DateTime(static_cast<int32_t>(connection->acceptedSeconds())).toUtcString(false);
        entry["since_seconds"] = Json::Int64(connection->acceptedSeconds());
        entry["bytes_received"] = Json::UInt64(connection->bytesReceived());
        entry["bytes_sent"] = Json::UInt64(connection->bytesSent());
        entry["state"] = ConnectionActivity::stateName(connection->state());
        list.append(std::move(entry));
    }
    return JsonText::listing(list);
}

}  // namespace Ulmaro
