#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "common/ReportThrottle.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"

namespace Ulmaro {

// What the uploads in progress hold, counted for the whole process: the
// disk space reserved for announced sizes, and the transfer memory. Each
// upload's share is taken and given back by its UploadClaim.
//
// Free space is measured once per file, at its offer (a SpaceMark). A size
// checked later counts the space reserved for other files now and the
// bytes of files committed since the mark, so that concurrent offers never
// promise the same bytes twice. Bytes a file in progress has written before
// a mark count twice (in the measure and in its reservation): the count errs
// on the side of the reserve. One count for all volumes.
//
// Safe from any thread.
class UploadAccounts {
public:
    struct SpaceMark {
        uint64_t freeBytes = 0;
        uint64_t committedBefore = 0;
    };

    // Free space is asked of the services' file system, times of their clock.
    explicit UploadAccounts(Platform::PlatformServices services = Platform::PlatformServices())
        : services_(services) {}
    UploadAccounts(const UploadAccounts&) = delete;
    UploadAccounts& operator=(const UploadAccounts&) = delete;

    // The free bytes of the directory's volume now (0 when unknown).
    SpaceMark measure(const std::string& directory) const;
    // The free bytes of a mark less what is reserved now and what was
    // committed since.
    uint64_t available(const SpaceMark& mark) const;
    // Reserves size when more than size plus keep stays available; false
    // otherwise. available tells what was available.
    bool reserveSpace(const SpaceMark& mark, uint64_t size, uint64_t keep, uint64_t& available);
    // Gives reserved bytes back; committed: they are on the disk now.
    void releaseSpace(uint64_t size, bool committed);
    uint64_t reservedSpace() const;

    // Takes bytes of transfer memory when the total stays within the budget.
    bool holdMemory(uint64_t bytes, uint64_t budget);
    void releaseMemory(uint64_t bytes);
    uint64_t heldMemory() const;
    // The same for the uploads of one peer address (host order), within its
    // share as well (0: no share). Peers without an address (0) are only in
    // the total. overShare tells which bound refused.
    bool holdMemory(uint64_t bytes, uint64_t budget, uint32_t address, uint64_t share, bool& overShare);
    void releaseMemory(uint64_t bytes, uint32_t address);
    uint64_t heldMemory(uint32_t address) const;
    // An offer refused for its address's share, as countOverBudget.
    bool countOverShare(uint64_t& sinceLast, uint64_t& total) { return overShare_.count(sinceLast, total); }

    // An offer refused for the budget: true when it is to be told now (at
    // most once a minute), with the refusals since the last report and in all.
    bool countOverBudget(uint64_t& sinceLast, uint64_t& total) { return overBudget_.count(sinceLast, total); }
    // True the first time a directory is named: its file system cannot make
    // files durable, to be told once.
    bool firstCannotSync(const std::string& directory);

    // A directory's volume at its reserve, told by condition rather than at
    // each offer. An offer refused there for want of space: true when the
    // volume was not at its reserve before (it has reached it now). An offer
    // that found room: true once no offer there was refused for
    // kQuietMilliseconds (it has left it), with the refusals since it was
    // reached. The quiet minute keeps a volume that hovers at its reserve to
    // one pair of reports. Times from the platform clock.
    static constexpr int64_t kQuietMilliseconds = 60 * 1000;
    bool refusedForSpace(const std::string& directory);
    bool foundRoom(const std::string& directory, uint64_t& refusals);

    // Whether more than size plus keep bytes are free.
    static bool fits(uint64_t freeBytes, uint64_t size, uint64_t keep);
    // Why a size does not fit, for the refusal's extra text.
    static std::string refusal(uint64_t size, uint64_t freeBytes, uint64_t keep);

private:
    const Platform::PlatformServices services_;
    // The space reserved now, the bytes committed so far and the memory held
    // are counted without a lock, which the uploads of one sync, ending
    // together, would queue for. A commit counts its bytes as committed
    // before it gives back their reservation: a look in between counts them
    // twice, never not at all.
    std::atomic<uint64_t> reserved_{0};
    std::atomic<uint64_t> committed_{0};
    std::atomic<uint64_t> memory_{0};
    // Guards the directories told to be unable to sync.
    mutable Platform::Mutex mutex_;
    std::set<std::string> cannotSync_ GUARDED_BY(mutex_);
    ReportThrottle overBudget_;
    ReportThrottle overShare_;
    mutable Platform::Mutex sharesMutex_;  // guards byAddress_
    // The transfer memory of each address that holds some.
    std::unordered_map<uint32_t, uint64_t> byAddress_ GUARDED_BY(sharesMutex_);
    // A volume at its reserve: when an offer was last refused there, and
    // the refusals since it was reached.
    struct AtReserve {
        int64_t lastRefusal = 0;
        uint64_t refusals = 0;
    };
    mutable Platform::Mutex reserveMutex_;  // guards atReserve_
    std::map<std::string, AtReserve> atReserve_ GUARDED_BY(reserveMutex_);
    // Its size, so that an offer finds no volume at its reserve without the lock.
    std::atomic<size_t> atReserveCount_{0};
};

}  // namespace Ulmaro
