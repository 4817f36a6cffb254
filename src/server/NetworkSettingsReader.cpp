/*
 * Reads the keys that place the server on the network: the listen address, the upstream port and
 * the two address-block lists. A key that is absent or has no value yields its default and
 * success. A key that is present but unreadable or unparsable yields false and a message that
 * names the key. check runs all three readers on throwaway outputs and stops at the first failure,
 * leaving that failure's message in error.
 */
#include "server/NetworkSettingsReader.h"

#include "common/AddressBlocks.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"

namespace Ulmaro {

namespace {

// Both not-found and no-value count as absent, so a key written with no value behaves like a
// missing one.
bool isMissing(int32_t result) { return result == ConfReader::CONF_NOT_FOUND || result == ConfReader::CONF_NO_VALUE; }

// A String setting: true with "" when it is missing, false with the reason
// when it cannot be read.
bool readText(const ConfReader& reader, const char* key, std::string& value, std::string& error) {
    std::string text;
    const int32_t result = reader.getString(key, text, true);
    if (isMissing(result)) {
        value.clear();
        return true;
    }
    if (result != ConfReader::CONF_OK) {
        // Any other result code goes into the message by its number, so the reason can be matched
        // to the reader's codes.
        error = quoted(key) + " cannot be read as a String (result " + std::to_string(result) + ")";
        return false;
    }
    // value is written only on success, so a failed read leaves the caller's string as it was.
    value = text;
    return true;
}

bool readBlocks(const ConfReader& reader, const char* key, AddressBlocks& blocks, std::string& error) {
    std::string text;
    if (!readText(reader, key, text, error)) return false;
    std::string reason;
    // A missing key reaches parse as empty text, so what an absent list means is decided by
    // AddressBlocks::parse.
    if (AddressBlocks::parse(text, blocks, reason)) return true;
    error = quoted(key) + ": " + reason;
    return false;
}

}  // namespace

bool NetworkSettingsReader::readListenAddress(const ConfReader& reader, uint32_t& address, std::string& error) {
    std::string text;
    if (!readText(reader, ConfigKeys::kProtocolNetworkListenAddress, text, error)) return false;
    if (text.empty()) {
        // An absent key gives 0, the every-address value, and still succeeds.
        address = 0;
        return true;
    }
    uint32_t parsed = 0;
    if (!AddressBlocks::parseAddress(text, parsed)) {
        error = quoted(ConfigKeys::kProtocolNetworkListenAddress) + ": " + quoted(text) +
                " is not an IPv4 address (four numbers of 0 to 255)";
        return false;
    }
    // address changes only after the text has parsed, so a bad value leaves the caller's output
    // untouched.
    address = parsed;
    return true;
}

bool NetworkSettingsReader::readUpstreamPort(const ConfReader& reader, uint16_t& port, std::string& error) {
    std::string text;
    // The port is read as raw text and then trimmed before it is parsed here, so surrounding
    // spaces do not make it fail.
    const int32_t result = reader.getValue(ConfigKeys::kProtocolNetworkUpstreamPort, "NetworkPort", text);
    if (isMissing(result)) {
        uint16_t serverPort = 0;
        // Without an upstream port, the server port is used, or 0 when that cannot be read either.
        // This fallback always returns true, so a bad server-port is not reported by this reader.
        port = reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, serverPort) == ConfReader::CONF_OK
                   ? serverPort
                   : 0;
        return true;
    }
    trim(text);
    uint16_t parsed = 0;
    // A present value that the reader could not return as CONF_OK gets the same message as one
    // that does not parse.
    if (result != ConfReader::CONF_OK || !NetworkSettings::parsePort(text, parsed)) {
        error = quoted(ConfigKeys::kProtocolNetworkUpstreamPort) + " is not a NetworkPort of 1 to 65535";
        return false;
    }
    port = parsed;
    return true;
}

bool NetworkSettingsReader::readAccessLists(const ConfReader& reader, NetworkSettings::AccessLists& lists,
                                            std::string& error) {
    // Both lists are read into a local and moved into lists only when both succeed, so a bad
    // controlAllow leaves the caller's lists untouched even when allow parsed.
    NetworkSettings::AccessLists read;
    if (!readBlocks(reader, ConfigKeys::kProtocolNetworkAllow, read.allow, error)) return false;
    if (!readBlocks(reader, ConfigKeys::kProtocolNetworkControlAllow, read.controlAllow, error)) return false;
    lists = std::move(read);
    return true;
}

bool NetworkSettingsReader::check(const ConfReader& reader, std::string& error) {
    uint32_t address = 0;
    uint16_t port = 0;
    NetworkSettings::AccessLists lists;
    // The && chain stops at the first failing reader, so error holds only that reader's message.
    // The outputs are locals and are discarded.
    return readListenAddress(reader, address, error) && readUpstreamPort(reader, port, error) &&
           readAccessLists(reader, lists, error);
}

}  // namespace Ulmaro
