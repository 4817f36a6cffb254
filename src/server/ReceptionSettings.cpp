#include "server/ReceptionSettings.h"

#include "logger/ConfReader.h"

namespace Ulmaro {

namespace {

std::string configuredDirectory(const ConfReader& reader, const char* key) {
    std::string directory;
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
    settings.incomingDirectory = configuredDirectory(reader, "Ulmaro.directories.incoming");
    settings.licenseStatusDirectory = configuredDirectory(reader, "Ulmaro.directories.licensestatus");
    uint64_t bytes = 0;
    if (reader.getSize("protocol.min-free-space", bytes) == ConfReader::CONF_OK) settings.minFreeSpace = bytes;
    if (reader.getSize("protocol.network.transfer-memory", bytes) == ConfReader::CONF_OK) {
        settings.transferMemory = bytes;
    }
    if (reader.getString("protocol.durability", settings.durability, true, true) != ConfReader::CONF_OK) {
        settings.durability.clear();
    }
    std::string compression;
    if (reader.getString("Ulmaro.compression", compression, true) == ConfReader::CONF_OK) {
        settings.compressed = compression.find("global=gzip") != std::string::npos ||
                              compression.find("temp=gzip") != std::string::npos;
    }
    settings.tagInName = switchOf(reader, "protocol.incoming.tag-in-name", false);
    settings.saveIncoming = switchOf(reader, "protocol.save_incoming", false);
    settings.backupDirectory = configuredDirectory(reader, "Ulmaro.directories.incoming_save");
    settings.logTransfers = switchOf(reader, "log.transfers", true);
    return settings;
}

const std::string& ReceptionSettings::directoryOf(const std::string& name) const {
    return name == "licensestatus" ? licenseStatusDirectory : incomingDirectory;
}

}  // namespace Ulmaro
