#pragma once

#include <cstdint>
#include <string>

#include "store/GroupCommit.h"
#include "store/IncomingFile.h"

namespace Ulmaro {

// How uploads are stored, as one configuration gave it; an UploadStore is
// built from it. A plain value.
struct UploadSettings {
    // The free bytes a received file must leave on its volume.
    static constexpr uint64_t kDefaultMinFreeSpace = IncomingFile::kDefaultReserve;
    static constexpr Durability kDefaultDurability = Durability::Batch;
    // The bytes all transfers in progress may hold at once.
    static constexpr uint64_t kDefaultTransferMemory = 256u * 1024 * 1024;

    // Where data and product files go, and licence-status files; with
    // their separator, empty when not configured.
    std::string incomingDirectory;
    std::string licenseStatusDirectory;
    // "protocol.min-free-space".
    uint64_t minFreeSpace = kDefaultMinFreeSpace;
    // "protocol.durability".
    Durability durability = kDefaultDurability;
    // "protocol.incoming.tag-in-name": a file's name keeps its tag.
    bool tagInName = false;
    // "Ulmaro.compression" asks for gzip: data files are stored compressed.
    bool compressed = false;
    // Where a copy of each data file goes: "Ulmaro.directories.incoming_save"
    // when "protocol.save_incoming" is true, with its separator; empty: none.
    std::string backupDirectory;
    // "protocol.network.transfer-memory".
    uint64_t transferMemory = kDefaultTransferMemory;
    // "protocol.network.transfer-memory-per-address": what the transfers of
    // one peer address may hold of it; 0 for no share.
    uint64_t transferMemoryPerAddress = 0;
};

}  // namespace Ulmaro
