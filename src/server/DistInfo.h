#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/ClientInfo.h"

namespace Ulmaro {

// The state of one dist-file request: the alternatives configured per dist
// file and what is known of the client. A plain value of one request and
// its connection thread.
class DistInfo {
public:
    // An alternative file's name inside "dist_file/" and its filter record.
    using Alternative = std::pair<std::string, ClientInfo>;

    // Server_Filename text to its alternatives, in the order they are tried.
    std::map<std::string, std::vector<Alternative>> filterMap;
    // The configuration directory, with its separator.
    std::string confDirectory;
    bool filteringEnabled = false;
    std::string clientAddress;
    std::string clientHost;
    ClientInfo clientInfo;
    bool clientInfoFound = false;
};

}  // namespace Ulmaro
