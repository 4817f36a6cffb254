#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/DistInfo.h"

namespace Ulmaro {

class ClientInfoStore;
class Protocol;

// The server's side of a dist-file pull: which file goes out for each dist
// file of the configuration ("distreplace"), with the alternatives of
// "dist_config_file.json" in the configuration directory filtered by what is
// known of the client, and the conversation that sends them. Only files of
// the distribution leave the server: names that could lead elsewhere are
// skipped (WARNING 74). Stateless (a request's state is its DistInfo); safe
// from any thread. The configuration is read through the protocol side's
// reader.
class DistFilter {
public:
    static constexpr const char* kConfigFileName = "dist_config_file.json";
    static constexpr const char* kDistDirectory = "dist_file/";

    // The whole answer after "PULL_BEG_ACK_", up to "PULL_REP_END_"; 0.
    // Protocol failures are thrown on and end the connection.
    static int32_t distributeFiles(const std::string& peerText, Protocol& protocol,
                                   const std::string& confDirectory, ClientInfoStore& store);

    // The request's filter map from the configuration directory's file, read
    // afresh; filtering stays off without a usable file.
    static DistInfo getDistInfo(const std::string& confDirectory);
    // Reads the alternatives into d's filter map; false (filtering off) for a
    // missing, empty or unparsable file or one without usable entries.
    // Entries of the wrong shape are skipped with WARNING 15.
    static bool parseDistConfigFile(const std::string& path, DistInfo& d);
    // The client address and short host name from the peer text
    // "address (host.domain)".
    static void prepareHost(DistInfo& d, const std::string& peerText);
    // The child names of "distreplace" in configuration order.
    static std::vector<std::string> getDistFiles();
    // A ','-separated list of wildcard patterns (case ignored) against a
    // value; never a match when either is empty.
    static bool matchesPatternList(const std::string& list, const std::string& value);

    // The file to send for a dist file, relative to the configuration
    // directory: the first alternative whose filters accept the client, else
    // the Server_Filename itself. May turn an empty client host into the
    // client address, for the rest of the request.
    static std::string chooseFile(DistInfo& d, const std::string& serverFilename);
    // Sends each dist file a client asks for; stops after a failed send.
    static void sendDistFiles(DistInfo& d, const std::vector<std::string>& files, Protocol& protocol);

};

}  // namespace Ulmaro
