/*
 * Keeps process-wide counts of reserved disk space, committed bytes and transfer memory in atomics
 * that are changed by compare-and-swap loops, so concurrent uploads never queue on a lock for
 * them. Per-address memory, volumes at their reserve and directories that cannot sync sit in maps,
 * each behind its own mutex. A claim takes a mark with measure at its offer, reserves against that
 * mark with reserveSpace, and gives space and memory back with releaseSpace and releaseMemory.
 * Every subtraction on release is clamped, so giving back more than is counted leaves zero instead
 * of wrapping.
 */
#include "store/UploadAccounts.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

// Keep is compared first so the subtraction cannot wrap, and strictly more than size must remain:
// with freeBytes 100 and keep 30, a size of 70 is refused (70 > 70 is false) and a size of 69
// fits.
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
    mark.committedBefore = committed_.load();
    // Unknown counts as none: an offer is then refused, never promised space.
    if (services_.fileSystem().freeSpace(directory.empty() ? "." : directory, mark.freeBytes) != 0) mark.freeBytes = 0;
    return mark;
}

namespace {

// For example, a mark of 1000 free and 200 committed, with 300 reserved and 250 committed now,
// gives taken 350 and 650 available; when taken reaches the free bytes the result is 0.
uint64_t availableWith(const UploadAccounts::SpaceMark& mark, uint64_t reserved, uint64_t committed) {
    const uint64_t taken = reserved + (committed - mark.committedBefore);
    return mark.freeBytes > taken ? mark.freeBytes - taken : 0;
}

}  // namespace

uint64_t UploadAccounts::available(const SpaceMark& mark) const {
    // Committed last: bytes that moved from reserved to committed meanwhile count twice.
    const uint64_t reserved = reserved_.load();
    return availableWith(mark, reserved, committed_.load());
}

// A failed compare_exchange_weak stores the current count in reserved, so each retry recomputes
// available from it; a spurious failure just loops again. On refusal, available holds the last
// try's value, which the refusal text reports.
bool UploadAccounts::reserveSpace(const SpaceMark& mark, uint64_t size, uint64_t keep, uint64_t& available) {
    uint64_t reserved = reserved_.load();
    for (;;) {
        available = availableWith(mark, reserved, committed_.load());
        if (!fits(available, size, keep)) return false;
        // Any reservation or commit meanwhile changed reserved_: looked at again.
        if (reserved_.compare_exchange_weak(reserved, reserved + size)) return true;
    }
}

// With 50 reserved and 80 given back, the loop stores 0 rather than wrapping.
void UploadAccounts::releaseSpace(uint64_t size, bool committed) {
    if (committed) committed_.fetch_add(size);
    uint64_t reserved = reserved_.load();
    while (!reserved_.compare_exchange_weak(reserved, reserved - std::min(reserved, size))) {
    }
}

uint64_t UploadAccounts::reservedSpace() const { return reserved_.load(); }

// A total of exactly the budget is allowed: with a 256 MiB budget and 256 MiB less 64 KiB held,
// one more 64 KiB is taken and the next is refused.
bool UploadAccounts::holdMemory(uint64_t bytes, uint64_t budget) {
    uint64_t held = memory_.load();
    do {
        if (held + bytes > budget) return false;
    } while (!memory_.compare_exchange_weak(held, held + bytes));
    return true;
}

void UploadAccounts::releaseMemory(uint64_t bytes) {
    uint64_t held = memory_.load();
    while (!memory_.compare_exchange_weak(held, held - std::min(held, bytes))) {
    }
}

uint64_t UploadAccounts::heldMemory() const { return memory_.load(); }

// The share is checked before the total, and overShare is set only when the share refuses.
// operator[] creates a zero entry for a new address, and both refusal paths erase it again, so
// byAddress_ holds only addresses that hold memory.
bool UploadAccounts::holdMemory(uint64_t bytes, uint64_t budget, uint32_t address, uint64_t share, bool& overShare) {
    overShare = false;
    if (address == 0) return holdMemory(bytes, budget);
    Platform::MutexLock guard(sharesMutex_);
    uint64_t& held = byAddress_[address];
    if (share != 0 && held + bytes > share) {
        overShare = true;
        if (held == 0) byAddress_.erase(address);
        return false;
    }
    if (!holdMemory(bytes, budget)) {
        if (held == 0) byAddress_.erase(address);
        return false;
    }
    held += bytes;
    return true;
}

// The total is given back first, outside sharesMutex_; an address without an entry changes only
// the total.
void UploadAccounts::releaseMemory(uint64_t bytes, uint32_t address) {
    releaseMemory(bytes);
    if (address == 0) return;
    Platform::MutexLock guard(sharesMutex_);
    const auto held = byAddress_.find(address);
    if (held == byAddress_.end()) return;
    held->second -= std::min(held->second, bytes);
    if (held->second == 0) byAddress_.erase(held);
}

uint64_t UploadAccounts::heldMemory(uint32_t address) const {
    Platform::MutexLock guard(sharesMutex_);
    const auto held = byAddress_.find(address);
    return held == byAddress_.end() ? 0 : held->second;
}

// try_emplace inserts only when the directory is not yet at its reserve, so reached is true just
// for the first refusal. Every refusal moves lastRefusal and adds to the count. atReserveCount_
// mirrors the map's size for the lock-free check in foundRoom.
bool UploadAccounts::refusedForSpace(const std::string& directory) {
    const int64_t now = services_.clock().monotonicMilliseconds();
    Platform::MutexLock guard(reserveMutex_);
    const auto [entry, reached] = atReserve_.try_emplace(directory);
    entry->second.lastRefusal = now;
    ++entry->second.refusals;
    atReserveCount_.store(atReserve_.size());
    return reached;
}

// For example, with the last refusal at 10 000 ms, a check at 65 000 ms keeps the entry (55 000 <
// 60 000), while a check at 70 000 ms removes it and reports its refusals.
bool UploadAccounts::foundRoom(const std::string& directory, uint64_t& refusals) {
    if (atReserveCount_.load() == 0) return false;
    const int64_t now = services_.clock().monotonicMilliseconds();
    Platform::MutexLock guard(reserveMutex_);
    const auto entry = atReserve_.find(directory);
    if (entry == atReserve_.end() || now - entry->second.lastRefusal < kQuietMilliseconds) return false;
    refusals = entry->second.refusals;
    atReserve_.erase(entry);
    atReserveCount_.store(atReserve_.size());
    return true;
}

// insert reports true only when the directory was not in the set yet.
bool UploadAccounts::firstCannotSync(const std::string& directory) {
    Platform::MutexLock guard(mutex_);
    return cannotSync_.insert(directory).second;
}

}  // namespace Ulmaro
