/*
 * Supplies ticks from the platform's monotonic millisecond clock, so one tick is one millisecond.
 */
#include "corelib/TickTimer.h"

#include "platform/Clock.h"

namespace UlmaroCorelib {

uint64_t TickTimer::ticks() { return static_cast<uint64_t>(Ulmaro::Platform::currentClock().monotonicMilliseconds()); }

}  // namespace UlmaroCorelib
