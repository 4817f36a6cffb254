#include "server/Settings.h"

#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "server/CheckedConfiguration.h"
#include "server/MetricsEndpoint.h"
#include "server/NetworkSettingsReader.h"
#include "server/TlsSettingsReader.h"

namespace Ulmaro {

namespace {

void readMetrics(const ConfReader& reader, Settings::Metrics& metrics) {
    const int32_t found = reader.getString(ConfigKeys::kMetricsListen, metrics.listen, true);
    metrics.listenGiven = found == ConfReader::CONF_OK          ? Settings::Metrics::Listen::Given
                          : found == ConfReader::CONF_NOT_FOUND ? Settings::Metrics::Listen::Default
                                                                : Settings::Metrics::Listen::NotAString;
    std::string text;
    if (reader.getString(ConfigKeys::kMetricsPages, text, true) == ConfReader::CONF_OK &&
        !MetricsEndpoint::parsePages(text, metrics.pages, metrics.pagesError)) {
        metrics.pagesError = std::string(ConfigKeys::kMetricsPages) + ": " + metrics.pagesError;
        metrics.pages.clear();
    }
}

void readUpstream(const ConfReader& reader, Settings::Upstream& upstream) {
    reader.getString(ConfigKeys::kProtocolNetworkServerName, upstream.host, true);
    NetworkSettingsReader::readUpstreamPort(reader, upstream.port, upstream.portError);
    int32_t connections = ParallelSender::kDefaultConnections;
    const int32_t found = reader.getInteger(ConfigKeys::kProtocolNetworkUpstreamConnections, connections);
    if (found == ConfReader::CONF_OK && connections >= 1 && connections <= ParallelSender::kMaxConnections) {
        upstream.connections = connections;
    } else if (found != ConfReader::CONF_NOT_FOUND && found != ConfReader::CONF_NO_VALUE) {
        upstream.connectionsError = quoted(ConfigKeys::kProtocolNetworkUpstreamConnections) +
                                    " is not an Integer from 1 to " + std::to_string(ParallelSender::kMaxConnections);
    }
    if (!TlsSettingsReader::readUpstream(reader, upstream.tls, upstream.tlsSettings, upstream.tlsError)) {
        upstream.tls = false;
    }
}

}  // namespace

std::shared_ptr<const Settings> Settings::from(const CheckedConfiguration& checked) { return from(checked.reader()); }

std::shared_ptr<const Settings> Settings::orFrom(std::shared_ptr<const Settings> snapshot, const ConfReader* reader) {
    if (snapshot) return snapshot;
    return reader != nullptr ? from(*reader) : std::make_shared<const Settings>();
}

std::shared_ptr<const Settings> Settings::from(const ConfReader& reader) {
    auto settings = std::make_shared<Settings>();
    uint16_t port = 0;
    if (reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port) == ConfReader::CONF_OK) {
        settings->network.plainPort = port;
    }
    Settings::Tls& tls = settings->tls;
    if (TlsSettingsReader::readListener(reader, tls.port, tls.listener, tls.error)) {
        settings->network.tlsPort = tls.port;
    } else {
        tls.port = 0;
    }
    uint32_t address = 0;
    if (NetworkSettingsReader::readListenAddress(reader, address, settings->network.listenAddressError)) {
        settings->network.listenAddress = address;
    }
    readMetrics(reader, settings->metrics);
    readUpstream(reader, settings->upstream);
    std::string conf;
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesConf, conf) == ConfReader::CONF_OK) {
        settings->directories.conf = conf;
    }
    std::string incoming;
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming) == ConfReader::CONF_OK &&
        !incoming.empty()) {
        FileUtils::appendSeparator(incoming);
        settings->directories.incoming = incoming;
    }
    return settings;
}

}  // namespace Ulmaro
