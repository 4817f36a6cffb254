#include "server/Settings.h"

#include "common/FileUtils.h"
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

}  // namespace

std::shared_ptr<const Settings> Settings::from(const CheckedConfiguration& checked) {
    auto settings = std::make_shared<Settings>();
    const ConfReader& reader = checked.reader();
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
    std::string incoming;
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming) == ConfReader::CONF_OK &&
        !incoming.empty()) {
        FileUtils::appendSeparator(incoming);
        settings->directories.incoming = incoming;
    }
    return settings;
}

}  // namespace Ulmaro
