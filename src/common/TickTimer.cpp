#include "common/TickTimer.h"

#include <mutex>

#include "platform/Clock.h"

namespace Ulmaro {

namespace {

std::mutex tickMutex;
uint64_t lastReading = 0;
uint64_t wrapCount = 0;

}  // namespace

uint64_t TickTimer::ticks() {
    std::lock_guard<std::mutex> lock(tickMutex);
    // Read inside the lock: two threads storing out of order would count a
    // wrap that never happened.
    const uint64_t reading = Platform::currentClock().systemTickCount();
    if (reading < lastReading) ++wrapCount;
    lastReading = reading;
    return reading + wrapCount * 4294967295ULL;
}

}  // namespace Ulmaro
