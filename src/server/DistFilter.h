#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/SmartPointer.h"
#include "network/ProtocolLog.h"
#include "server/DistInfo.h"

namespace Ulmaro {

class ClientInfoStore;
class ConfReader;
class Protocol;

// The server's side of a dist-file pull: which file goes out for each dist
// file of the configuration ("distreplace"), with the alternatives of
// "dist_config_file.json" in the configuration directory filtered by what is
// known of the client, and the conversation that sends them. Only files of
// the distribution leave the server: names that could lead elsewhere are
// skipped (WARNING NO_DIST_FILE). Over the configuration and the log of the core it
// serves; a request's state is its DistInfo. Safe from any thread.
class DistFilter {
public:
    static constexpr const char* kConfigFileName = "dist_config_file.json";
    static constexpr const char* kDistDirectory = "dist_file/";

    // The configuration is held for the whole pull: a core's shutdown lets
    // go of its own handle while a connection may still be sending.
    DistFilter(ProtocolLog log, SmartPointer<ConfReader> configuration);
    ~DistFilter();

    // The whole answer after "PULL_BEG_ACK_", up to "PULL_REP_END_"; 0.
    // Protocol failures are thrown on and end the connection.
    int32_t distributeFiles(const std::string& peerText, Protocol& protocol, const std::string& confDirectory,
                            ClientInfoStore& store) const;

    // The request's filter map from the configuration directory's file, read
    // afresh; filtering stays off without a usable file.
    DistInfo getDistInfo(const std::string& confDirectory) const;
    // Reads the alternatives into d's filter map; false (filtering off) for a
    // missing, empty or unparsable file or one without usable entries.
    // Entries of the wrong shape are skipped with WARNING TEXT.
    bool parseDistConfigFile(const std::string& path, DistInfo& d) const;
    // The client address and short host name from the peer text
    // "address (host.domain)".
    void prepareHost(DistInfo& d, const std::string& peerText) const;
    // The child names of "distreplace" in configuration order.
    std::vector<std::string> getDistFiles() const;
    // A ','-separated list of wildcard patterns (case ignored) against a
    // value; never a match when either is empty.
    static bool matchesPatternList(const std::string& list, const std::string& value);

    // The file to send for a dist file, relative to the configuration
    // directory: the first alternative whose filters accept the client, else
    // the Server_Filename itself. May turn an empty client host into the
    // client address, for the rest of the request.
    std::string chooseFile(DistInfo& d, const std::string& serverFilename) const;
    // Sends each dist file a client asks for; stops after a failed send.
    void sendDistFiles(DistInfo& d, const std::vector<std::string>& files, Protocol& protocol) const;

private:
    void debugLine(int32_t level, const std::string& text) const;
    void warnConfig(const std::string& text) const;
    void warnMissing(const std::string& name) const;
    bool readFilter(const std::string& where, const Json::Value& filters, ClientInfo& filter) const;
    bool acceptsWithInfo(const ClientInfo& filter, const ClientInfo& client, bool& excluded) const;

    const ProtocolLog log_;
    const SmartPointer<ConfReader> configuration_;
};

}  // namespace Ulmaro
