#include "store/UploadClaim.h"

#include "store/UploadStore.h"

namespace Ulmaro {

UploadClaim::UploadClaim(std::shared_ptr<const UploadStore> store, UploadAccounts::SpaceMark mark, uint64_t memory)
    : store_(std::move(store)), mark_(mark), memory_(memory) {}

UploadClaim::~UploadClaim() {
    release(false);
    store_->accounts().releaseMemory(memory_);
}

bool UploadClaim::reserve(uint64_t size, std::string& refusal) {
    release(false);
    const uint64_t keep = store_->settings().minFreeSpace;
    uint64_t available = 0;
    if (store_->accounts().reserveSpace(mark_, size, keep, available)) {
        space_ = size;
        return true;
    }
    refusal = UploadAccounts::refusal(size, available, keep);
    return false;
}

void UploadClaim::committed() { release(true); }

void UploadClaim::dropped() { release(false); }

void UploadClaim::release(bool committed) {
    if (space_ == 0) return;
    store_->accounts().releaseSpace(space_, committed);
    space_ = 0;
}

void UploadClaim::cannotSync(const std::string& directory) const { store_->tellCannotSync(directory); }

}  // namespace Ulmaro
