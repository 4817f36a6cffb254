/*
 * Builds an immutable Settings snapshot from one configuration reader, one section at a time,
 * through local helpers for metrics, upstream and client-info limits and through the shared
 * network and TLS readers. A key that is missing or unusable leaves the struct's default in place.
 * Several sections store an error text instead of failing. The CheckedConfiguration overloads read
 * through the checked configuration's reader, and orFrom returns an existing snapshot before it
 * builds anything.
 */
#include "server/Settings.h"

#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "common/TimeSpanFields.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "server/CheckedConfiguration.h"
#include "server/MetricsEndpoint.h"
#include "server/NetworkSettingsReader.h"
#include "server/TlsSettingsReader.h"

namespace Ulmaro {

namespace {

void readMetrics(const ConfReader& reader, Settings::Metrics& metrics) {
    // The result code picks the Listen value: CONF_OK means Given, CONF_NOT_FOUND means Default,
    // and any other code means NotAString.
    const int32_t found = reader.getString(ConfigKeys::kMetricsListen, metrics.listen, true);
    metrics.listenGiven = found == ConfReader::CONF_OK          ? Settings::Metrics::Listen::Given
                          : found == ConfReader::CONF_NOT_FOUND ? Settings::Metrics::Listen::Default
                                                                : Settings::Metrics::Listen::NotAString;
    std::string text;
    // parsePages runs only when the key reads as a string; on failure the key's name prefixes its
    // error and any pages it already filled are cleared, so a rejected list leaves pages empty.
    if (reader.getString(ConfigKeys::kMetricsPages, text, true) == ConfReader::CONF_OK &&
        !MetricsEndpoint::parsePages(text, metrics.pages, metrics.pagesError)) {
        metrics.pagesError = std::string(ConfigKeys::kMetricsPages) + ": " + metrics.pagesError;
        metrics.pages.clear();
    }
}

void readUpstream(const ConfReader& reader, Settings::Upstream& upstream) {
    reader.getString(ConfigKeys::kProtocolNetworkServerName, upstream.host, true);
    NetworkSettingsReader::readUpstreamPort(reader, upstream.port, upstream.portError);
    // Starts at the default so that a read that writes nothing cannot leave garbage.
    int32_t connections = ParallelSender::kDefaultConnections;
    const int32_t found = reader.getInteger(ConfigKeys::kProtocolNetworkUpstreamConnections, connections);
    // Only 1..kMaxConnections is taken; a missing or valueless key keeps the default silently,
    // while any other result, an out-of-range number included, keeps the default and records
    // connectionsError.
    if (found == ConfReader::CONF_OK && connections >= 1 && connections <= ParallelSender::kMaxConnections) {
        upstream.connections = connections;
    } else if (found != ConfReader::CONF_NOT_FOUND && found != ConfReader::CONF_NO_VALUE) {
        upstream.connectionsError = quoted(ConfigKeys::kProtocolNetworkUpstreamConnections) +
                                    " is not an Integer from 1 to " + std::to_string(ParallelSender::kMaxConnections);
    }
    // Unusable upstream TLS settings force tls off, so the flag is never left on beside settings
    // that were refused.
    if (!TlsSettingsReader::readUpstream(reader, upstream.tls, upstream.tlsSettings, upstream.tlsError)) {
        upstream.tls = false;
    }
}

// An Integer when it is at least least, else the fallback.
int32_t atLeast(const ConfReader& reader, const char* key, int32_t least, int32_t fallback) {
    int32_t value = fallback;
    // Any read other than CONF_OK, and any value below least, yields fallback: with least 1 a
    // configured 0 gives the fallback, with least 0 it gives 0.
    if (reader.getInteger(key, value) != ConfReader::CONF_OK || value < least) return fallback;
    return value;
}

void readClientInfo(const ConfReader& reader, ClientInfoStore::Limits& limits) {
    limits.maxRecordSize = static_cast<size_t>(
        atLeast(reader, ConfigKeys::kUlmaroClientinfoMaxRecordSize, 1, ClientInfoStore::kDefaultMaxRecordSize));
    limits.maxClients = static_cast<size_t>(
        atLeast(reader, ConfigKeys::kUlmaroClientinfoMaxClients, 1, ClientInfoStore::kDefaultMaxClients));
    // Expiry days and new hosts per address accept 0, unlike the record size and client count,
    // which need at least 1.
    limits.expireDays = atLeast(reader, ConfigKeys::kUlmaroClientinfoExpireDays, 0, ClientInfoStore::kDefaultExpireDays);
    uint64_t bytes = 0;
    // maxBytes keeps its default unless the size reads cleanly; there is no lower bound here.
    if (reader.getSize(ConfigKeys::kUlmaroClientinfoMaxBytes, bytes) == ConfReader::CONF_OK) limits.maxBytes = bytes;
    limits.newHostsPerAddress = static_cast<uint32_t>(atLeast(
        reader, ConfigKeys::kUlmaroClientinfoNewHostsPerAddress, 0, ClientInfoStore::kDefaultNewHostsPerAddress));
    TimeSpanFields span;
    if (reader.getTimeSpan(ConfigKeys::kUlmaroClientinfoWriteInterval, span) == ConfReader::CONF_OK && !span.negative) {
        // The days are widened to 64 bits before multiplying: 1 day 2 h 3 min 4 s gives
        // ((1*24+2)*60+3)*60+4 = 93784 s, stored as 93784000 ms. A span under one second, or a
        // negative one, keeps the default.
        const int64_t seconds = ((int64_t{span.days} * 24 + span.hours) * 60 + span.minutes) * 60 + span.seconds;
        if (seconds >= 1) limits.writeIntervalMilliseconds = seconds * 1000;
    }
}

}  // namespace

// Built from the checked reader alone, so the result's reader field stays empty.
std::shared_ptr<const Settings> Settings::from(const CheckedConfiguration& checked) { return from(checked.reader()); }

std::shared_ptr<const Settings> Settings::from(const CheckedConfiguration& checked, SmartPointer<ConfReader> reader) {
    // Copies the built settings into a mutable object only to attach reader; the first object is
    // dropped once the copy is made.
    auto settings = std::make_shared<Settings>(*from(checked.reader()));
    settings->reader = std::move(reader);
    return settings;
}

std::shared_ptr<const Settings> Settings::orFrom(std::shared_ptr<const Settings> snapshot, const ConfReader* reader) {
    // An existing snapshot wins; without one, a null reader gives default-constructed settings.
    if (snapshot) return snapshot;
    return reader != nullptr ? from(*reader) : std::make_shared<const Settings>();
}

std::shared_ptr<const Settings> Settings::from(const ConfReader& reader) {
    auto settings = std::make_shared<Settings>();
    uint16_t port = 0;
    // plainPort changes only on CONF_OK, so a missing or invalid port stays 0.
    if (reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port) == ConfReader::CONF_OK) {
        settings->network.plainPort = port;
    }
    Settings::Tls& tls = settings->tls;
    // On success the listener port goes to both tls.port and network.tlsPort; on failure tls.port
    // is reset to 0 whatever readListener left there, and tlsPort stays 0.
    if (TlsSettingsReader::readListener(reader, tls.port, tls.listener, tls.error)) {
        settings->network.tlsPort = tls.port;
    } else {
        tls.port = 0;
    }
    uint32_t address = 0;
    // The address is replaced only when it reads; otherwise the 0 default stays and
    // listenAddressError carries the reason.
    if (NetworkSettingsReader::readListenAddress(reader, address, settings->network.listenAddressError)) {
        settings->network.listenAddress = address;
    }
    readMetrics(reader, settings->metrics);
    readUpstream(reader, settings->upstream);
    readClientInfo(reader, settings->clientInfo);
    std::string conf;
    // Any CONF_OK value sets the optional, an empty string included.
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesConf, conf) == ConfReader::CONF_OK) {
        settings->directories.conf = conf;
    }
    std::string incoming;
    // An empty incoming value is skipped; a non-empty one always ends with a separator, so file
    // names can be appended directly.
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming) == ConfReader::CONF_OK &&
        !incoming.empty()) {
        FileUtils::appendSeparator(incoming);
        settings->directories.incoming = incoming;
    }
    return settings;
}

}  // namespace Ulmaro
