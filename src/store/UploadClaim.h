#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Status.h"
#include "store/UploadAccounts.h"

namespace Ulmaro {

// What one upload holds of its store's accounts: its transfer memory from
// the offer, and its announced size from the size check; both are given
// back when the file is committed or dropped, at the latest when the claim
// goes. Used by the thread of its upload.
class UploadClaim {
public:
    using CannotSync = std::function<void(const std::string& directory)>;

    // Takes over memory bytes already held in the accounts (for address); mark is the free
    // space measured for the offer, keep what a size must leave free beside
    // it, cannotSync the store's teller of a directory that cannot make files
    // durable.
    UploadClaim(std::shared_ptr<UploadAccounts> accounts, UploadAccounts::SpaceMark mark, uint64_t keep,
                uint64_t memory, CannotSync cannotSync, uint32_t address = 0);
    ~UploadClaim();
    UploadClaim(const UploadClaim&) = delete;
    UploadClaim& operator=(const UploadClaim&) = delete;

    // Reserves the announced size when the volume keeps the reserve (keep)
    // beside it; otherwise an IO error whose text gives the sizes. A size
    // checked again (the next transfer of the same file) replaces the one
    // before.
    Status reserve(uint64_t size);
    // The file is in place: its bytes are on the disk now.
    void committed();
    // The file is gone: what it reserved is free again.
    void dropped();
    // A sync of the directory was answered EINVAL: told once per directory.
    void cannotSync(const std::string& directory) const;

private:
    void release(bool committed);

    const std::shared_ptr<UploadAccounts> accounts_;
    const UploadAccounts::SpaceMark mark_;
    const uint64_t keep_;
    uint64_t memory_;
    const CannotSync cannotSync_;
    // The peer address the memory counts for (0: the total only).
    const uint32_t address_;
    uint64_t space_ = 0;
};

}  // namespace Ulmaro
