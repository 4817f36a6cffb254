/*
 * Builds a ReceptionSettings value from one configuration reader through the reader's typed
 * getters, falling back to the struct's defaults, to empty strings or to derived values when a key
 * is missing or cannot be read. read is the only producer; directoryOf then chooses between its
 * two directories by name.
 */
#include "server/ReceptionSettings.h"

#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"

namespace Ulmaro {

namespace {

std::string configuredDirectory(const ConfReader& reader, const std::string& key) {
    std::string directory;
    // A failed read gives an empty string, not whatever the reader may have left in it.
    if (reader.getDirName(key, directory) != ConfReader::CONF_OK) directory.clear();
    return directory;
}

bool switchOf(const ConfReader& reader, const char* key, bool fallback) {
    bool value = fallback;
    return reader.getBool(key, value) == ConfReader::CONF_OK ? value : fallback;
}

}  // namespace

ReceptionSettings ReceptionSettings::read(const ConfReader& reader) {
    ReceptionSettings settings;
    settings.incomingDirectory = configuredDirectory(reader, ConfigKeys::kUlmaroDirectoriesIncoming);
    settings.licenseStatusDirectory = configuredDirectory(reader, ConfigKeys::ulmaroDirectories("licensestatus"));
    // bytes is reused by all three size reads; each use is guarded by its own CONF_OK check.
    uint64_t bytes = 0;
    if (reader.getSize(ConfigKeys::kProtocolMinFreeSpace, bytes) == ConfReader::CONF_OK) settings.minFreeSpace = bytes;
    if (reader.getSize(ConfigKeys::kProtocolNetworkTransferMemory, bytes) == ConfReader::CONF_OK) {
        settings.transferMemory = bytes;
    }
    // Derived from the transfer memory just read, not from the default: 64M configured gives 16M
    // per address when this key is missing.
    settings.transferMemoryPerAddress =
        reader.getSize(ConfigKeys::kProtocolNetworkTransferMemoryPerAddress, bytes) == ConfReader::CONF_OK
            ? bytes
            : settings.transferMemory / 4;
    if (reader.getString(ConfigKeys::kProtocolDurability, settings.durability, true, true) != ConfReader::CONF_OK) {
        settings.durability.clear();
    }
    std::string compression;
    if (reader.getString(ConfigKeys::kUlmaroCompression, compression, true) == ConfReader::CONF_OK) {
        // Any substring match counts, so "temp=gzip,global=none" turns it on too; a missing key
        // leaves false.
        settings.compressed = compression.find("global=gzip") != std::string::npos ||
                              compression.find("temp=gzip") != std::string::npos;
    }
    settings.tagInName = switchOf(reader, ConfigKeys::kProtocolIncomingTagInName, false);
    settings.saveIncoming = switchOf(reader, ConfigKeys::kProtocolSaveIncoming, false);
    settings.backupDirectory = configuredDirectory(reader, ConfigKeys::ulmaroDirectories("incoming_save"));
    settings.logTransfers = switchOf(reader, ConfigKeys::kLogTransfers, true);
    return settings;
}

const std::string& ReceptionSettings::directoryOf(const std::string& name) const {
    // Any name but "licensestatus", an unknown one too, gives the incoming directory.
    return name == "licensestatus" ? licenseStatusDirectory : incomingDirectory;
}

}  // namespace Ulmaro
