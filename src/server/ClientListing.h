#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "server/ClientInfo.h"

namespace Ulmaro {

// The fleet as an administrator reads it: one row per client host of the
// client-info store (host, address, last contact, agent version), the most
// recent contact first, as a table for a terminal or as JSON. The rows come
// from the running store (the metrics address's /clients page) or from the
// store's file ("ulmaro_server --clients"), which is only read. Stateless;
// safe from any thread.
class ClientListing {
public:
    ClientListing() = delete;

    struct Row {
        std::string host;
        std::string address;
        // As the store keeps it: local time with its zone offset.
        std::string lastContact;
        // Seconds since 1970; 0 when the record has no readable time.
        int64_t lastContactSeconds = 0;
        std::string version;
    };

    // The rows of the store's records, sorted; each host named as its last
    // hello sent it (by the records' keys), else by its key.
    static std::vector<Row> fromRecords(const std::map<std::string, ClientInfo>& records,
                                        const std::map<std::string, std::string>& sentNames = {});
    // The rows of a client-info file, sorted, each host named as its last
    // hello sent it; false and why when it cannot
    // be read or is no JSON object. Members of another shape are skipped.
    static bool fromFile(const std::string& path, std::vector<Row>& rows, std::string& error);

    // Columns aligned under a header line. Control characters of a host's
    // texts are shown as "\xHH", so that none reaches the terminal.
    static std::string table(const std::vector<Row>& rows);
    // An array of objects: "host", "address", "last_contact",
    // "last_contact_seconds", "version".
    static std::string json(const std::vector<Row>& rows);

    // "--clients": the file of the configured configuration directory, as a
    // table or as JSON, on output; false with the reason on errorOutput.
    static bool print(std::ostream& output, std::ostream& errorOutput, bool asJson);
};

}  // namespace Ulmaro
