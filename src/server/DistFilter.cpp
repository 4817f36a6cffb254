/*
 * Sends a client the files listed under the distreplace configuration, choosing for each a
 * client-specific variant when the JSON file at confDirectory + kConfigFileName names alternatives
 * whose filters match the client. distributeFiles drives it. getDistInfo parses that JSON into a
 * per-file list of alternatives, prepareHost takes the client's address and short host name from
 * the peer text, and the client-info store adds a recorded client description when it has one.
 * sendDistFiles then runs one request, acknowledge and file round per file, and a closing request
 * is answered with PULL_REP_END_. All per-client state lives in the DistInfo built for each call.
 */
#include "server/DistFilter.h"

#include <exception>
#include <utility>

#include "common/Exception.h"
#include "common/FileOps.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/ProtocolMessages.h"
#include "network/Protocol.h"
#include "platform/FileSystem.h"
#include "server/ClientInfoStore.h"
#include "server/JsonText.h"
#include "server/SafePath.h"

namespace Ulmaro {

DistFilter::DistFilter(ProtocolLog log, SmartPointer<ConfReader> configuration)
    : log_(std::move(log)), configuration_(std::move(configuration)) {}

DistFilter::~DistFilter() = default;

namespace {

bool matchesPattern(const std::string& pattern, const std::string& value) {
    // Case-insensitive wildcard match of a single pattern; comma lists go through
    // matchesPatternList.
    return wildcardMatchNoCase(pattern, value);
}

// The filters of an alternative against a client without a record: only the
// host and the address can be tested.
bool acceptsWithoutInfo(const ClientInfo& filter, const DistInfo& d, bool& excluded) {
    // Without a record, the exclusion can only test the peer's short host name.
    excluded = !filter.excludeHost.empty() && DistFilter::matchesPatternList(filter.excludeHost, d.clientHost);
    if (excluded) return false;
    // Any os, arch or version filter other than exactly "*" cannot be checked without a record, so
    // it rejects the client. An empty client host never matches the host list, not even "*".
    return filter.os == "*" && filter.arch == "*" && filter.version == "*" &&
           DistFilter::matchesPatternList(filter.hostname, d.clientHost) && matchesPattern(filter.ip, d.clientAddress);
}

std::string configText(const ConfReader& conf, const std::string& key) {
    std::string value;
    // Any status other than CONF_OK, a missing key included, gives an empty text, which
    // sendDistFiles treats as a missing entry.
    if (conf.getString(key, value, true) != ConfReader::CONF_OK) value.clear();
    return value;
}

}  // namespace

void DistFilter::debugLine(int32_t level, const std::string& text) const {
    if (log_.wants(level)) log_.debug(level, text);
}

void DistFilter::warnConfig(const std::string& text) const {
    log_.warning(ProtocolMessages::TEXT, ProtocolLog::text(text));
}

void DistFilter::warnMissing(const std::string& name) const {
    log_.warning(ProtocolMessages::NO_DIST_FILE, ProtocolLog::text(name));
}

// The filter record of one alternative; false (after WARNING TEXT) when its
// "filters" member is of the wrong shape.
bool DistFilter::readFilter(const std::string& where, const Json::Value& filters, ClientInfo& filter) const {
    // Fields start at "*", which matches everything, and exclude-host starts empty, which excludes
    // no one.
    filter.hostname = "*";
    filter.ip = "*";
    filter.os = "*";
    filter.arch = "*";
    filter.version = "*";
    const std::pair<const char*, std::string*> fields[] = {
        {"hostname", &filter.hostname}, {"exclude-host", &filter.excludeHost}, {"ip", &filter.ip},
        {"os", &filter.os},             {"arch", &filter.arch},                {"version", &filter.version}};
    for (const auto& [name, field] : fields) {
        // One member of the wrong type drops the whole alternative, not just that field.
        if (!JsonText::scalarMember(filters, name, *field)) {
            warnConfig("ServerFunctions::parseDistConfigFile: Skipping " + where + ": \"" + name + "\" is not a text");
            return false;
        }
    }
    filter.hostname = ClientInfo::shortHostName(filter.hostname);
    filter.excludeHost = ClientInfo::shortHostName(filter.excludeHost);
    return true;
}

bool DistFilter::acceptsWithInfo(const ClientInfo& filter, const ClientInfo& client, bool& excluded) const {
    // Exclusion tests both the host name the client reported and the peer's host name; a match on
    // either excludes the client.
    excluded = !filter.excludeHost.empty() && (DistFilter::matchesPatternList(filter.excludeHost, client.hostname) ||
                                               DistFilter::matchesPatternList(filter.excludeHost, client.peerHost));
    if (excluded) return false;
    if (log_.wants(5)) {
        log_.debug(5, "Matching filter hostname \"" + filter.hostname + "\" to client info host \"" +
                          client.hostname + "\" and \"" + client.peerHost + "\"");
        log_.debug(5, "Matching filter arch \"" + filter.arch + "\" to client info arch \"" + client.arch + "\"");
        log_.debug(5, "Matching filter ip \"" + filter.ip + "\" to client info ip \"" + client.ip + "\" and \"" +
                          client.peerAddress + "\"");
        log_.debug(5, "Matching filter os \"" + filter.os + "\" to client info os \"" + client.os + "\"");
        log_.debug(5, "Matching filter version \"" + filter.version + "\" to client info version \"" +
                          client.version + "\"");
    }
    // All five filters must match. The host and the address each pass when either the reported
    // value or the peer value matches.
    return matchesPattern(filter.arch, client.arch) &&
           (DistFilter::matchesPatternList(filter.hostname, client.hostname) ||
            DistFilter::matchesPatternList(filter.hostname, client.peerHost)) &&
           (matchesPattern(filter.ip, client.ip) || matchesPattern(filter.ip, client.peerAddress)) &&
           matchesPattern(filter.os, client.os) && matchesPattern(filter.version, client.version);
}

int32_t DistFilter::distributeFiles(const std::string& peerText, Protocol& protocol,
                                    const std::string& confDirectory, ClientInfoStore& store) const {
    debugLine(3, "Sending dist-files to " + peerText);
    // A fresh DistInfo on each call, so filtering is decided anew for every client.
    DistInfo d = getDistInfo(confDirectory);
    prepareHost(d, peerText);
    store.parseClientInfo(d);
    sendDistFiles(d, getDistFiles(), protocol);
    protocol.expectType("PULL_REP_REQ_");
    protocol.sendType("PULL_REP_END_");
    // The closing request and end follow the per-file rounds; the result is always 0.
    return 0;
}

DistInfo DistFilter::getDistInfo(const std::string& confDirectory) const {
    debugLine(5, "ServerFunctions::getDistInfo: Getting dist info");
    DistInfo d;
    d.confDirectory = confDirectory;
    // Without a configuration directory filtering stays off, and every file goes out under its
    // configured server name.
    if (confDirectory.empty()) return d;
    d.filteringEnabled = true;
    try {
        // Any exception while reading or parsing turns filtering off and is logged at debug level
        // 1 instead of stopping the distribution.
        d.filteringEnabled = parseDistConfigFile(confDirectory + kConfigFileName, d);
        if (d.filteringEnabled) debugLine(5, "Enabled dist filtering.");
    } catch (const Exception& e) {
        d.filteringEnabled = false;
        debugLine(1, e.getFullText());
    } catch (const std::exception& e) {
        d.filteringEnabled = false;
        debugLine(1, std::string("ServerFunctions::getDistInfo: ") + e.what());
    }
    // Alternatives read before a failure are dropped, so nothing is left to filter on.
    if (!d.filteringEnabled) d.filterMap.clear();
    return d;
}

bool DistFilter::parseDistConfigFile(const std::string& path, DistInfo& d) const {
    if (!FileOps::exists(path)) {
        warnConfig("ServerFunctions::parseDistConfigFile: The following file doesn't exists: " + path);
        return false;
    }
    std::string content;
    if (Platform::readWholeFile(path, content) != 0) {
        warnConfig("ServerFunctions::sendDistFiles:: Failed completely on parsing dist_config_file.json.");
        return false;
    }
    // Blank lines and lines of comments only mean: no dist info.
    bool hasContent = false;
    std::vector<std::string> lines;
    split(content, '\n', lines);
    for (std::string& line : lines) {
        trim(line);
        // A trimmed line starting with '/' counts as a comment; a single other non-empty line is
        // enough to parse the whole text.
        if (!line.empty() && line.front() != '/') {
            hasContent = true;
            break;
        }
    }
    if (!hasContent) {
        debugLine(5, "ServerFunctions::parseDistConfigFile: Found no dist info in the dist_config_file.json");
        return false;
    }
    Json::Value root;
    std::string errors;
    if (!JsonText::parse(content, root, true, JsonText::kFileDepth, &errors)) {
        warnConfig(
            "ServerFunctions::parseDistConfigFile: Failed to parse dist config file. Disabled dist filtering. "
            "Error info: " +
            errors);
        return false;
    }
    if (!root.isObject()) {
        warnConfig("ServerFunctions::parseDistConfigFile: " + path + " does not hold a JSON object");
        return false;
    }
    // Expected shape: an object mapping each server file name to an object of named alternatives,
    // each holding a "filters" object. Alternatives without "filters" are skipped silently.
    for (const std::string& distFile : root.getMemberNames()) {
        const Json::Value& alternatives = root[distFile];
        if (!alternatives.isObject()) {
            warnConfig("ServerFunctions::parseDistConfigFile: Skipping \"" + distFile + "\": not a JSON object");
            continue;
        }
        std::vector<DistInfo::Alternative> list;
        // Alternatives are kept in the order getMemberNames returns them, and chooseFile takes the
        // first one that accepts the client.
        for (const std::string& name : alternatives.getMemberNames()) {
            const Json::Value& alternative = alternatives[name];
            if (!alternative.isObject() || !alternative.isMember("filters")) continue;
            const std::string where = "\"" + distFile + "\" / \"" + name + "\"";
            const Json::Value& filters = alternative["filters"];
            if (!filters.isObject()) {
                warnConfig("ServerFunctions::parseDistConfigFile: Skipping " + where + ": \"filters\" is not an object");
                continue;
            }
            ClientInfo filter;
            if (readFilter(where, filters, filter)) list.emplace_back(name, filter);
        }
        // A file whose alternatives all failed gets no entry and is sent unfiltered.
        if (!list.empty()) d.filterMap[distFile] = std::move(list);
    }
    if (d.filterMap.empty()) {
        debugLine(5, "ServerFunctions::parseDistConfigFile: Found no relevant dist info in dist_config_file.json");
        return false;
    }
    return true;
}

void DistFilter::prepareHost(DistInfo& d, const std::string& peerText) const {
    debugLine(5, "ServerFunctions::prepareHost: Preparing host");
    // Example: "addr (Host1.dom)" gives address "addr" and host "host1". A text without "(" gives
    // the whole trimmed text as the address and an empty host.
    const size_t open = peerText.find('(');
    d.clientAddress = peerText.substr(0, open);
    trim(d.clientAddress);
    std::string host = open == std::string::npos ? std::string() : peerText.substr(open + 1);
    removeChar(host, ')');
    d.clientHost = toLowerCopy(host.substr(0, host.find('.')));
}

std::vector<std::string> DistFilter::getDistFiles() const {
    std::vector<std::string> names;
    // Without a configuration no file names are listed, and nothing is sent.
    if (!configuration_.isNull()) configuration_->getSubObjects(ConfigKeys::kDistreplace, names);
    return names;
}

bool DistFilter::matchesPatternList(const std::string& list, const std::string& value) {
    // An empty list or value never matches. Example: "web*, DB1" matches "db1" after splitting and
    // trimming, and empty items are skipped.
    if (list.empty() || value.empty()) return false;
    if (list.find(',') == std::string::npos) return matchesPattern(list, value);
    std::vector<std::string> items;
    split(list, ',', items);
    for (std::string& item : items) {
        trim(item);
        if (!item.empty() && matchesPattern(item, value)) return true;
    }
    return false;
}

std::string DistFilter::chooseFile(DistInfo& d, const std::string& serverFilename) const {
    if (!d.filteringEnabled) return serverFilename;
    const auto entry = d.filterMap.find(serverFilename);
    if (entry == d.filterMap.end()) return serverFilename;
    for (const auto& [name, filter] : entry->second) {
        debugLine(5, "Checking if dist file \"" + name + "\" should be sent host " + d.clientHost);
        // Only a file of the distribution directory itself may go out.
        if (!SafePath::isPlainComponent(name) ||
            !SafePath::isRegularFile(d.confDirectory + kDistDirectory + name)) {
            warnMissing(name);
            continue;
        }
        bool excluded = false;
        const bool accepted = d.clientInfoFound ? acceptsWithInfo(filter, d.clientInfo, excluded)
                                                : acceptsWithoutInfo(filter, d, excluded);
        // An exclusion skips only this alternative; a later one may still accept the client.
        if (excluded) {
            debugLine(5, "Client host is excluded. Will try to check next dist file instead... ");
            continue;
        }
        if (!accepted) {
            // Once an alternative fails for a client without a host name, the address is stored as
            // its host. Later alternatives without a record then test the address against the host
            // list.
            if (d.clientHost.empty()) d.clientHost = d.clientAddress;
            debugLine(5, "No filters matched for host " + d.clientHost + ". Will try the next dist file.");
            continue;
        }
        // The chosen path is relative to the configuration directory, like the configured server
        // file name.
        const std::string chosen = kDistDirectory + name;
        debugLine(5, "Found a match. Will be sending dist file \"" + chosen + "\" to " +
                         (d.clientInfoFound ? "host " : "") + d.clientHost);
        return chosen;
    }
    // When no alternative accepts the client, the configured server file name is sent.
    return serverFilename;
}

void DistFilter::sendDistFiles(DistInfo& d, const std::vector<std::string>& files, Protocol& protocol) const {
    debugLine(5, "ServerFunctions::sendDistFiles: Sending " + std::to_string(files.size()) + " dist files");
    if (configuration_.isNull()) return;
    const ConfReader& conf = *configuration_;
    for (const std::string& file : files) {
        // Each file's server and client names come from its distreplace keys; if either is
        // missing, the file is skipped with a warning naming that key.
        const std::string serverKey = ConfigKeys::distreplaceServerFilename(file);
        const std::string clientKey = ConfigKeys::distreplaceClientFilename(file);
        const std::string server = configText(conf, serverKey);
        const std::string client = configText(conf, clientKey);
        if (server.empty() || client.empty()) {
            warnMissing(server.empty() ? serverKey : clientKey);
            continue;
        }
        const std::string chosen = chooseFile(d, server);
        // SafePath::below gives an empty text when the chosen name leads outside the configuration
        // directory. Both that and a non-regular file skip the file.
        const std::string path = SafePath::below(d.confDirectory, chosen);
        if (path.empty() || !SafePath::isRegularFile(path)) {
            warnMissing(d.confDirectory + chosen);
            continue;
        }
        // One round per file: the client's request is answered with ACK, then the client file
        // name, then the content.
        protocol.expectType("PULL_REP_REQ_");
        protocol.sendType("PULL_REP_ACK_");
        debugLine(3, "Sending file \"" + path + "\" to " + d.clientHost);
        protocol.sendString(client);
        // After a failed transfer, the client's failure and acknowledgement are read and the
        // remaining files are not sent; distributeFiles still closes the exchange.
        if (!protocol.sendFile(path)) {
            log_.warning(ProtocolMessages::TRANSFER_FAILED);
            protocol.expectType("FL_FAILED____");
            protocol.expectType("FL_ACKNOWLEDZ");
            return;
        }
        protocol.expectType("FL_ACKNOWLEDZ");
    }
}

}  // namespace Ulmaro
