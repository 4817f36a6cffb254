#include "common/Sleep.h"

#include "common/StopRequest.h"
#include "platform/Clock.h"

namespace Ulmaro {

void sleepMilliseconds(uint32_t milliseconds) { Platform::currentClock().sleepMilliseconds(milliseconds); }

void waitSeconds(int32_t seconds) {
    if (seconds <= 0) return;
    Platform::Clock& clock = Platform::currentClock();
    const int64_t target = clock.realtimeSeconds() + seconds;
    const int64_t deadline = clock.monotonicMilliseconds() + static_cast<int64_t>(seconds) * 1000;
    // A worker asked to stop would otherwise spin here: its sleeps return at once.
    while (clock.realtimeSeconds() < target && clock.monotonicMilliseconds() < deadline && !isStopRequested()) {
        sleepMilliseconds(20);
    }
}

}  // namespace Ulmaro
