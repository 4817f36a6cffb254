/*
 * Times one scoped hold of a ThreadLock. The constructor blocks for the lock, stores the wait in
 * the caller's LockTiming and restarts start_ for the hold. The destructor unlocks and stores the
 * hold time. reportLockTiming reads the filled LockTiming afterwards.
 */
#include "corelib/TimedLockGuard.h"

#include "common/StringUtils.h"
#include "corelib/TickTimer.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"

namespace UlmaroCorelib {

TimedLockGuard::TimedLockGuard(ThreadLock& lock, LockTiming& timing)
    : lock_(&lock), timing_(&timing), start_(TickTimer().ticks()) {
    lock_->lock(true);
    const uint64_t now = TickTimer().ticks();
    // Ticks are milliseconds, so the wait needs no conversion.
    timing_->waitingTicks = now - start_;
    start_ = now;
}

TimedLockGuard::~TimedLockGuard() {
    lock_->unlock();
    // Measured after unlock, so the hold time includes the release.
    timing_->heldTicks = TickTimer().ticks() - start_;
    lock_ = nullptr;
}

void reportLockTiming(const LockTiming& timing, const std::string& user,
                      const Ulmaro::SmartPointer<Ulmaro::LoggerUnit>& unit) {
    if (unit.isNull()) return;
    const int32_t level = Ulmaro::LoggerUnit::getDebugLevel();
    const double waited = static_cast<double>(timing.getLockingMs());
    // The warning needs debug level 1 or more, while the detailed line appears at level 5 alone.
    if (level >= 1 && waited > 500.0) {
        Ulmaro::ParamStream params;
        params.appendString(user);
        unit->debug(1, "WARNING (%s): Locking took more than 500 ms: " + Ulmaro::doubleToString(waited), params);
    }
    if (level == 5) {
        Ulmaro::ParamStream params;
        params.appendString(user);
        unit->debug(5,
                    "%s: Locking took ca. " + Ulmaro::doubleToString(waited) + " ms and locked time was ca. " +
                        Ulmaro::doubleToString(static_cast<double>(timing.getLockedMs())) + " ms",
                    params);
    }
}

}  // namespace UlmaroCorelib
