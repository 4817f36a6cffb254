#pragma once

#include <atomic>
#include <cstdint>

#include "common/SmartPointer.h"
#include "logger/LoggerUnit.h"
#include "platform/Mutex.h"

namespace Ulmaro {

class LoggerCentre;

// The values the cron keeps for the whole process: shared by every cron
// object, so a rebuilt server core's cron counts its cycles on from the old
// one's. All may be used from several threads.
class CronProcessValues {
public:
    // Where the last Cron::findJob found its job.
    enum FindPlace : uint8_t { ACTIVE = 0, INACTIVE = 1, SPECIAL = 2, REMOVED = 3, NOWHERE = 4 };

    // Set to 1 while the main loop sleeps in the run state; cleared and
    // awaited by the server's status check.
    static std::atomic<uint8_t> cronAlive;
    static std::atomic<uint8_t> lastFindPlace;
    // Seconds since 1970 (DateTime seconds); 0 for a cycle start not yet taken.
    static std::atomic<int32_t> cycleStart;
    static std::atomic<int32_t> lastWakeCheck;
    static std::atomic<int32_t> cycleNow;

    // The module-5 logging handle: made over the centre when there is none.
    // Returns the handle, empty when none could be made.
    static SmartPointer<LoggerUnit> obtainUnit(const SmartPointer<LoggerCentre>& centre);
    static SmartPointer<LoggerUnit> unit();
    static void releaseUnit();

    // Tests only: the cycle values as in a fresh process.
    static void resetCycleForTests();

private:
    static Platform::Mutex unitMutex_;  // guards unit_
    static SmartPointer<LoggerUnit> unit_ GUARDED_BY(unitMutex_);
};

}  // namespace Ulmaro
