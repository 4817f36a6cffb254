/*
 * Reads and checks the TLS settings of the server's listener and of the sender's upstream link,
 * turning ConfReader result codes into values or into a message that names the key. The helpers
 * share one rule: a missing key gives a default (an empty path, TLS 1.2), and any other result
 * that is not OK is an error. readListener and readUpstream fill a local TlsSettings and copy it
 * to their outputs only after every step has passed, so a failure leaves the caller's values
 * untouched. check runs both readers in order and stops at the first failure.
 */
#include "server/TlsSettingsReader.h"

#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "network/NetworkSettings.h"

namespace Ulmaro {

namespace {

// Not found and no value both count as missing, and callers then take a default instead of
// failing.
bool isMissing(int32_t result) { return result == ConfReader::CONF_NOT_FOUND || result == ConfReader::CONF_NO_VALUE; }

// A FileName setting: "" when it is missing.
bool readFile(const ConfReader& reader, const char* key, std::string& path, std::string& error) {
    std::string value;
    const int32_t result = reader.getFileName(key, value);
    if (isMissing(result)) {
        path.clear();
        return true;
    }
    // A present key that reads OK but is empty is refused too, so "" always means missing; the
    // numeric result is put into the message.
    if (result != ConfReader::CONF_OK || value.empty()) {
        error = quoted(key) + " is not a usable FileName (result " + std::to_string(result) + ")";
        return false;
    }
    path = value;
    return true;
}

bool readVersion(const ConfReader& reader, Platform::TlsVersion& version, std::string& error) {
    std::string text;
    const int32_t result = reader.getString(ConfigKeys::kProtocolNetworkTlsMinVersion, text, true);
    // A missing minimum version defaults to TLS 1.2.
    if (isMissing(result)) {
        version = Platform::TlsVersion::Tls12;
        return true;
    }
    // A read error and any text other than exactly "1.2" or "1.3" give the same message; for
    // example, "1.1" is refused.
    if (result != ConfReader::CONF_OK || !TlsSettingsReader::parseVersion(text, version)) {
        error = quoted(ConfigKeys::kProtocolNetworkTlsMinVersion) + " is neither \"1.2\" nor \"1.3\"";
        return false;
    }
    return true;
}

}  // namespace

bool TlsSettingsReader::parseVersion(const std::string& text, Platform::TlsVersion& version) {
    if (text == "1.2") {
        version = Platform::TlsVersion::Tls12;
        return true;
    }
    if (text == "1.3") {
        version = Platform::TlsVersion::Tls13;
        return true;
    }
    return false;
}

bool TlsSettingsReader::readListener(const ConfReader& reader, uint16_t& port, Platform::TlsSettings& settings,
                                     std::string& error) {
    std::string text;
    // The port is read as raw text of type NetworkPort, trimmed, and then parsed by
    // NetworkSettings::parsePort, which sets the accepted range.
    const int32_t result = reader.getValue(ConfigKeys::kProtocolNetworkTlsPort, "NetworkPort", text);
    uint16_t parsed = 0;
    // With no port key, parsed stays 0, which means there is no TLS listener.
    if (!isMissing(result)) {
        trim(text);
        if (result != ConfReader::CONF_OK || !NetworkSettings::parsePort(text, parsed)) {
            error = quoted(ConfigKeys::kProtocolNetworkTlsPort) + " is not a NetworkPort of 1 to 65535";
            return false;
        }
    }
    Platform::TlsSettings read;
    read.role = Platform::TlsSettings::Role::Server;
    // The || chain stops at the first unusable file or version, so error holds that key and the
    // later keys are not read.
    if (!readFile(reader, ConfigKeys::kProtocolNetworkTlsCertificate, read.certificateFile, error) ||
        !readFile(reader, ConfigKeys::kProtocolNetworkTlsKey, read.keyFile, error) ||
        !readFile(reader, ConfigKeys::kProtocolNetworkTlsClientCa, read.caFile, error) ||
        !readVersion(reader, read.minVersion, error)) {
        return false;
    }
    // Only a non-zero port needs both the certificate and the key; the client CA stays optional
    // either way.
    if (parsed != 0 && (read.certificateFile.empty() || read.keyFile.empty())) {
        error = quoted(ConfigKeys::kProtocolNetworkTlsPort) + " needs " +
                quoted(ConfigKeys::kProtocolNetworkTlsCertificate) + " and " +
                quoted(ConfigKeys::kProtocolNetworkTlsKey);
        return false;
    }
    // The outputs are written only here, after every check has passed.
    port = parsed;
    settings = read;
    return true;
}

bool TlsSettingsReader::readUpstream(const ConfReader& reader, bool& enabled, Platform::TlsSettings& settings,
                                     std::string& error) {
    bool on = false;
    const int32_t result = reader.getBool(ConfigKeys::kProtocolNetworkUpstreamTls, on);
    // A missing Bool leaves on false, so upstream TLS is off by default.
    if (!isMissing(result) && result != ConfReader::CONF_OK) {
        error = quoted(ConfigKeys::kProtocolNetworkUpstreamTls) + " is not a Bool (true or false)";
        return false;
    }
    Platform::TlsSettings read;
    read.role = Platform::TlsSettings::Role::Client;
    // The files and the version are read and checked even when upstream TLS is off, so a bad value
    // fails here anyway.
    if (!readFile(reader, ConfigKeys::kProtocolNetworkUpstreamCa, read.caFile, error) ||
        !readFile(reader, ConfigKeys::kProtocolNetworkUpstreamCertificate, read.certificateFile, error) ||
        !readFile(reader, ConfigKeys::kProtocolNetworkUpstreamKey, read.keyFile, error) ||
        !readVersion(reader, read.minVersion, error)) {
        return false;
    }
    // The result is ignored; a missing server name leaves peerName empty.
    reader.getString(ConfigKeys::kProtocolNetworkServerName, read.peerName, true);
    enabled = on;
    settings = read;
    return true;
}

bool TlsSettingsReader::check(const ConfReader& reader, std::string& error) {
    uint16_t port = 0;
    bool enabled = false;
    Platform::TlsSettings settings;
    // settings is scratch space that both readers overwrite; && skips readUpstream after a
    // listener error, so error reports the first unusable setting.
    return readListener(reader, port, settings, error) && readUpstream(reader, enabled, settings, error);
}

}  // namespace Ulmaro
