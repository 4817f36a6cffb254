#include "network/ProtocolSettings.h"

#include "logger/ConfReader.h"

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

ProtocolSettings ProtocolSettings::read(const ConfReader& reader, const ProtocolSettings& previous,
                                        std::string& accessError) {
    ProtocolSettings settings;
    settings.idleTimeoutSeconds =
        integerOr(reader, "protocol.network.connection.idle-timeout", kDefaultIdleTimeoutSeconds);
    if (settings.idleTimeoutSeconds < 0) settings.idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
    settings.maxConnections = integerOr(reader, "protocol.network.max-connections", kDefaultMaxConnections);
    if (settings.maxConnections <= 0) settings.maxConnections = kDefaultMaxConnections;
    // 0 or less is meant: the listener then makes no attempt and says so.
    settings.bindAttempts = integerOr(reader, "protocol.network.connection.max-retries", kDefaultBindAttempts);
    settings.maxStringLength = integerOr(reader, "protocol.network.max-string-length", kDefaultMaxStringLength);
    if (settings.maxStringLength <= 0) settings.maxStringLength = kDefaultMaxStringLength;
    settings.statusCheckDisabled = previous.statusCheckDisabled;
    reader.getBool("protocol.network.connection.disable-status-check", settings.statusCheckDisabled);
    settings.showInactiveJobs = switchOf(reader, "protocol.crontab.show-inactive");
    settings.showRemovedJobs = switchOf(reader, "protocol.crontab.show-removed");
    accessError.clear();
    std::string error;
    // The whole network part must be usable before its lists are: the
    // configuration check of the start reports the others.
    if (NetworkSettings::check(reader, error)) {
        NetworkSettings::readAccessLists(reader, settings.access, error);
    } else {
        settings.access = previous.access;
        accessError = error;
    }
    return settings;
}

}  // namespace Ulmaro
