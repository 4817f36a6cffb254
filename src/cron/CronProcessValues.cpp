/*
 * Defines the cron's process-wide values and guards its one logging handle with a mutex, so
 * obtaining, reading and releasing the handle never race across threads.
 */
#include "cron/CronProcessValues.h"

#include <new>

#include "logger/LoggerCentre.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

std::atomic<uint8_t> CronProcessValues::cronAlive{0};
std::atomic<uint8_t> CronProcessValues::lastFindPlace{NOWHERE};
std::atomic<int32_t> CronProcessValues::cycleStart{0};
std::atomic<int32_t> CronProcessValues::lastWakeCheck{0};
std::atomic<int32_t> CronProcessValues::cycleNow{0};
Platform::Mutex CronProcessValues::unitMutex_;
SmartPointer<LoggerUnit> CronProcessValues::unit_;

SmartPointer<LoggerUnit> CronProcessValues::obtainUnit(const SmartPointer<LoggerCentre>& centre) {
    Platform::MutexLock hold(unitMutex_);
    // Only the first call makes the handle; later calls return it whatever centre they pass, until
    // releaseUnit empties it.
    if (unit_.isNull()) {
        try {
            unit_ = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
        } catch (const std::bad_alloc&) {
            // A failed allocation leaves unit_ empty, so the next call tries again.
            return SmartPointer<LoggerUnit>();
        }
    }
    return unit_;
}

SmartPointer<LoggerUnit> CronProcessValues::unit() {
    Platform::MutexLock hold(unitMutex_);
    return unit_;
}

void CronProcessValues::releaseUnit() {
    Platform::MutexLock hold(unitMutex_);
    unit_ = SmartPointer<LoggerUnit>();
}

void CronProcessValues::resetCycleForTests() {
    cronAlive = 0;
    lastFindPlace = NOWHERE;
    cycleStart = 0;
    lastWakeCheck = 0;
    cycleNow = 0;
}

}  // namespace Ulmaro
