#include "store/UploadAccounts.h"

#include "common/FileUtils.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

bool UploadAccounts::fits(uint64_t freeBytes, uint64_t size, uint64_t keep) {
    return freeBytes > keep && freeBytes - keep > size;
}

std::string UploadAccounts::refusal(uint64_t size, uint64_t freeBytes, uint64_t keep) {
    return std::to_string(size) + " bytes announced, " + std::to_string(freeBytes) + " bytes free, " +
           std::to_string(keep) + " to be left";
}

UploadAccounts::SpaceMark UploadAccounts::measure(const std::string& directory) const {
    SpaceMark mark;
    // The count first: a file committed between the two then counts twice,
    // never not at all.
    {
        Platform::MutexLock guard(mutex_);
        mark.committedBefore = committed_;
    }
    mark.freeBytes = FileUtils::getFreeSpace(directory);
    return mark;
}

uint64_t UploadAccounts::availableLocked(const SpaceMark& mark) const {
    const uint64_t taken = reserved_ + (committed_ - mark.committedBefore);
    return mark.freeBytes > taken ? mark.freeBytes - taken : 0;
}

uint64_t UploadAccounts::available(const SpaceMark& mark) const {
    Platform::MutexLock guard(mutex_);
    return availableLocked(mark);
}

bool UploadAccounts::reserveSpace(const SpaceMark& mark, uint64_t size, uint64_t keep, uint64_t& available) {
    Platform::MutexLock guard(mutex_);
    available = availableLocked(mark);
    if (!fits(available, size, keep)) return false;
    reserved_ += size;
    return true;
}

void UploadAccounts::releaseSpace(uint64_t size, bool committed) {
    Platform::MutexLock guard(mutex_);
    reserved_ -= std::min(reserved_, size);
    if (committed) committed_ += size;
}

uint64_t UploadAccounts::reservedSpace() const {
    Platform::MutexLock guard(mutex_);
    return reserved_;
}

bool UploadAccounts::holdMemory(uint64_t bytes, uint64_t budget) {
    Platform::MutexLock guard(mutex_);
    if (memory_ + bytes > budget) return false;
    memory_ += bytes;
    return true;
}

void UploadAccounts::releaseMemory(uint64_t bytes) {
    Platform::MutexLock guard(mutex_);
    memory_ -= std::min(memory_, bytes);
}

uint64_t UploadAccounts::heldMemory() const {
    Platform::MutexLock guard(mutex_);
    return memory_;
}

bool UploadAccounts::firstCannotSync(const std::string& directory) {
    Platform::MutexLock guard(mutex_);
    return cannotSync_.insert(directory).second;
}

}  // namespace Ulmaro
