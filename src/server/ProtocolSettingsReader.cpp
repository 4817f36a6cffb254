#include "server/ProtocolSettingsReader.h"

#include <algorithm>

#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "server/NetworkSettingsReader.h"

namespace Ulmaro {

namespace {

// An Integer, or the fallback when the key is missing or not an Integer.
int32_t integerOr(const ConfReader& reader, const char* key, int32_t fallback) {
    int32_t value = fallback;
    return reader.getInteger(key, value) == ConfReader::CONF_OK ? value : fallback;
}

// A Bool; false when it is missing.
bool switchOf(const ConfReader& reader, const char* key) {
    bool value = false;
    return reader.getBool(key, value) == ConfReader::CONF_OK && value;
}

}  // namespace

ProtocolSettings ProtocolSettingsReader::read(const ConfReader& reader, const ProtocolSettings& previous,
                                              std::string& accessError) {
    using Defaults = ProtocolSettings;
    ProtocolSettings settings;
    settings.idleTimeoutSeconds =
        integerOr(reader, ConfigKeys::kProtocolNetworkConnectionIdleTimeout, Defaults::kDefaultIdleTimeoutSeconds);
    if (settings.idleTimeoutSeconds < 0) settings.idleTimeoutSeconds = Defaults::kDefaultIdleTimeoutSeconds;
    settings.maxConnections =
        integerOr(reader, ConfigKeys::kProtocolNetworkMaxConnections, Defaults::kDefaultMaxConnections);
    if (settings.maxConnections <= 0) settings.maxConnections = Defaults::kDefaultMaxConnections;
    settings.maxConnectionsPerAddress = integerOr(reader, ConfigKeys::kProtocolNetworkMaxConnectionsPerAddress, -1);
    if (settings.maxConnectionsPerAddress < 0) {
        settings.maxConnectionsPerAddress = std::max(settings.maxConnections / 10, 1);
    }
    settings.tlsHandshakeSeconds =
        integerOr(reader, ConfigKeys::kProtocolNetworkTlsHandshakeTimeout, Defaults::kDefaultTlsHandshakeSeconds);
    if (settings.tlsHandshakeSeconds <= 0) settings.tlsHandshakeSeconds = Defaults::kDefaultTlsHandshakeSeconds;
    // 0 or less is meant: the listener then makes no attempt and says so.
    settings.bindAttempts =
        integerOr(reader, ConfigKeys::kProtocolNetworkConnectionMaxRetries, Defaults::kDefaultBindAttempts);
    settings.maxStringLength =
        integerOr(reader, ConfigKeys::kProtocolNetworkMaxStringLength, Defaults::kDefaultMaxStringLength);
    if (settings.maxStringLength <= 0) settings.maxStringLength = Defaults::kDefaultMaxStringLength;
    settings.statusCheckDisabled = previous.statusCheckDisabled;
    reader.getBool(ConfigKeys::kProtocolNetworkConnectionDisableStatusCheck, settings.statusCheckDisabled);
    settings.showInactiveJobs = switchOf(reader, ConfigKeys::kProtocolCrontabShowInactive);
    settings.showRemovedJobs = switchOf(reader, ConfigKeys::kProtocolCrontabShowRemoved);
    accessError.clear();
    std::string error;
    // The whole network part must be usable before its lists are: the
    // configuration check of the start reports the others.
    if (NetworkSettingsReader::check(reader, error)) {
        NetworkSettingsReader::readAccessLists(reader, settings.access, error);
    } else {
        settings.access = previous.access;
        accessError = error;
    }
    return settings;
}

}  // namespace Ulmaro
