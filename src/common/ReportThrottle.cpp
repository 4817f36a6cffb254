/*
 * Counts events under a mutex and uses the platform's monotonic clock to decide whether this event
 * starts a new report.
 */
#include "common/ReportThrottle.h"

#include "platform/Clock.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

bool ReportThrottle::count(uint64_t& sinceLast, uint64_t& total) {
    const int64_t now = Platform::currentClock().monotonicMilliseconds();
    Platform::MutexLock hold(mutex_);
    ++sinceLast_;
    ++total_;
    // With a 60000 ms interval and the last report at 1000, an event at 30000 is only counted,
    // while one at 61000 is reported.
    if (reported_ && now - lastReport_ < interval_) return false;
    reported_ = true;
    lastReport_ = now;
    sinceLast = sinceLast_;
    total = total_;
    sinceLast_ = 0;
    return true;
}

}  // namespace Ulmaro
