#pragma once

#include <cstdint>
#include <string>

#include "store/UploadSettings.h"

namespace Ulmaro {

class ConfReader;

// How received files are taken, as one configuration gave it: read by the
// core at each configuration, taken whole by each connection when it is
// accepted and kept for its life. Immutable once made; may be read from any
// thread.
struct ReceptionSettings {
    // The free bytes a received file must leave on its volume, unless
    // "protocol.min-free-space" says otherwise.
    static constexpr uint64_t kDefaultMinFreeSpace = UploadSettings::kDefaultMinFreeSpace;

    // "Ulmaro.directories.incoming" and "licensestatus", with their
    // separator; empty when they cannot be read.
    std::string incomingDirectory;
    std::string licenseStatusDirectory;
    // "protocol.min-free-space" (bytes, 64 bits, with K, M or G); the default
    // when missing or no size.
    uint64_t minFreeSpace = kDefaultMinFreeSpace;
    // "protocol.durability", trimmed and lower-cased; empty when missing.
    std::string durability;
    // "Ulmaro.compression" holds "global=gzip" or "temp=gzip" (letter case counts).
    bool compressed = false;
    // "protocol.incoming.tag-in-name": a received file's name keeps its tag.
    bool tagInName = false;
    // "protocol.save_incoming", and "Ulmaro.directories.incoming_save"
    // (empty when it cannot be read).
    bool saveIncoming = false;
    std::string backupDirectory;
    // "protocol.network.transfer-memory" (bytes, 64 bits, with K, M or G):
    // what all transfers in progress may hold at once; the default when
    // missing or no size.
    uint64_t transferMemory = UploadSettings::kDefaultTransferMemory;
    // "protocol.network.transfer-memory-per-address": one peer address's
    // share of it, 0 for none; a quarter of it when missing or no size.
    uint64_t transferMemoryPerAddress = UploadSettings::kDefaultTransferMemory / 4;
    // "log.transfers": a NOTICE for every file stored; true when missing.
    bool logTransfers = true;

    static ReceptionSettings read(const ConfReader& reader);
    // The configured directory of the name ("incoming", "licensestatus").
    const std::string& directoryOf(const std::string& name) const;
};

}  // namespace Ulmaro
