#include "common/TickTimer.h"


#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

Platform::Mutex tickMutex;  // guards the two below
uint64_t lastReading GUARDED_BY(tickMutex) = 0;
uint64_t wrapCount GUARDED_BY(tickMutex) = 0;

}  // namespace

uint64_t TickTimer::ticks() {
    Platform::MutexLock lock(tickMutex);
    // Read inside the lock: two threads storing out of order would count a
    // wrap that never happened.
    const uint64_t reading = Platform::currentClock().systemTickCount();
    if (reading < lastReading) ++wrapCount;
    lastReading = reading;
    return reading + wrapCount * 4294967295ULL;
}

}  // namespace Ulmaro
