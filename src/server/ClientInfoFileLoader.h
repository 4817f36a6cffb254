#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "network/ProtocolLog.h"
#include "platform/PlatformServices.h"
#include "server/ClientInfo.h"
#include "server/ClientInfoTable.h"

namespace Ulmaro {

// Reads the client-info file into records for the table, the most recently
// greeted first, so that those stay when the table has no room for all.
// Stateless: safe from any thread.
class ClientInfoFileLoader {
public:
    static constexpr const char* kInvalidSuffix = ".invalid";

    // The records of the file at path, keyed, in the order to add them. A
    // file that is not JSON, or not an object, is set aside under its name
    // with ".invalid" (ERROR CLIENT_INFO_SET_ASIDE) and nothing is read:
    // false. Members of the wrong shape are skipped (a debug line each).
    // Throws std::bad_alloc.
    // Read on the services' file system.
    static bool load(const Platform::PlatformServices& services, const ProtocolLog& log, const std::string& path,
                     std::vector<std::pair<std::string, ClientInfoTable::Record>>& loaded);

    // The record of one member of the file: the client's facts from its
    // "client" object, the server's from "server", parts of the wrong shape
    // left out (a debug line on log each); client receives the client object
    // rebuilt from the record. False when the member is no object.
    static bool recordFromMember(const ProtocolLog& log, const std::string& name, const Json::Value& member,
                                 ClientInfo& record, Json::Value& client);

    // Moves an unusable client-info file out of the way, replacing an older one.
    static void setAside(const Platform::PlatformServices& services, const ProtocolLog& log, const std::string& path);
};

}  // namespace Ulmaro
