#include "server/Settings.h"

#include "common/FileUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "network/TlsSettingsReader.h"
#include "server/CheckedConfiguration.h"

namespace Ulmaro {

std::shared_ptr<const Settings> Settings::from(const CheckedConfiguration& checked) {
    auto settings = std::make_shared<Settings>();
    const ConfReader& reader = checked.reader();
    uint16_t port = 0;
    if (reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port) == ConfReader::CONF_OK) {
        settings->network.plainPort = port;
    }
    Platform::TlsSettings tls;
    std::string error;
    port = 0;
    if (TlsSettingsReader::readListener(reader, port, tls, error)) settings->network.tlsPort = port;
    std::string incoming;
    if (reader.getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming) == ConfReader::CONF_OK &&
        !incoming.empty()) {
        FileUtils::appendSeparator(incoming);
        settings->directories.incoming = incoming;
    }
    return settings;
}

}  // namespace Ulmaro
