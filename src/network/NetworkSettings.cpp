#include "network/NetworkSettings.h"

#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"

namespace Ulmaro {

namespace {

bool isMissing(int32_t result) { return result == ConfReader::CONF_NOT_FOUND || result == ConfReader::CONF_NO_VALUE; }

}  // namespace

bool NetworkSettings::parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool NetworkSettings::readUpstreamPort(const ConfReader& reader, uint16_t& port, std::string& error) {
    std::string text;
    const int32_t result = reader.getValue(ConfigKeys::kProtocolNetworkUpstreamPort, "NetworkPort", text);
    if (isMissing(result)) {
        uint16_t serverPort = 0;
        port = reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, serverPort) == ConfReader::CONF_OK
                   ? serverPort
                   : 0;
        return true;
    }
    trim(text);
    uint16_t parsed = 0;
    if (result != ConfReader::CONF_OK || !parsePort(text, parsed)) {
        error = quoted(ConfigKeys::kProtocolNetworkUpstreamPort) + " is not a NetworkPort of 1 to 65535";
        return false;
    }
    port = parsed;
    return true;
}

}  // namespace Ulmaro
