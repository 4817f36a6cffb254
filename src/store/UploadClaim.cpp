/*
 * Holds one upload's share of an UploadAccounts: the transfer memory taken at the offer, which
 * only the destructor gives back, and the reserved size in space_, where 0 means nothing is
 * reserved.
 */
#include "store/UploadClaim.h"

namespace Ulmaro {

UploadClaim::UploadClaim(std::shared_ptr<UploadAccounts> accounts, UploadAccounts::SpaceMark mark, uint64_t keep,
                         uint64_t memory, CannotSync cannotSync, uint32_t address)
    : accounts_(std::move(accounts)),
      mark_(mark),
      keep_(keep),
      memory_(memory),
      cannotSync_(std::move(cannotSync)),
      address_(address) {}

UploadClaim::~UploadClaim() {
    release(false);
    accounts_->releaseMemory(memory_, address_);
}

// A size reserved earlier is first given back as not committed, so a repeated check replaces it;
// after a refusal nothing is reserved.
Status UploadClaim::reserve(uint64_t size) {
    release(false);
    uint64_t available = 0;
    if (accounts_->reserveSpace(mark_, size, keep_, available)) {
        space_ = size;
        return Status();
    }
    return Status::ioError(UploadAccounts::refusal(size, available, keep_));
}

void UploadClaim::committed() { release(true); }

void UploadClaim::dropped() { release(false); }

// Zeroing space_ makes every later release a no-op, so the bytes are given back only once.
void UploadClaim::release(bool committed) {
    if (space_ == 0) return;
    accounts_->releaseSpace(space_, committed);
    space_ = 0;
}

void UploadClaim::cannotSync(const std::string& directory) const {
    if (cannotSync_) cannotSync_(directory);
}

}  // namespace Ulmaro
