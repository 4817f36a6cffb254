/*
 * Reads the operating system's clocks through clock_gettime and sleeps either on the current
 * worker's control block or with clock_nanosleep. currentClock and installClock pass calls through
 * to a replaceable service whose default is SystemClock.
 */
#include "platform/Clock.h"

#include <cerrno>
#include <ctime>

#include "platform/ReplaceableService.h"
#include "platform/StopShield.h"
#include "platform/ThreadControl.h"

namespace Ulmaro::Platform {

namespace {

int64_t readMilliseconds(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    // Sub-millisecond parts are dropped: 12 s plus 345678901 ns gives 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int64_t Clock::realtimeSeconds() {
    const int64_t ms = realtimeMilliseconds();
    // Rounds down for times before 1970: -1 ms gives (-1 - 999) / 1000 = -1, where plain division
    // would give 0.
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

int64_t SystemClock::realtimeMilliseconds() { return readMilliseconds(CLOCK_REALTIME); }

int64_t SystemClock::monotonicMilliseconds() { return readMilliseconds(CLOCK_MONOTONIC); }

int64_t SystemClock::monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// CLOCK_BOOTTIME also counts time suspended; truncation to 32 bits makes the count wrap.
uint32_t SystemClock::systemTickCount() { return static_cast<uint32_t>(readMilliseconds(CLOCK_BOOTTIME)); }

void SystemClock::sleepMilliseconds(uint32_t milliseconds) {
    // A worker waits on its control block, so that a stop request wakes it.
    ThreadControl* control = ThreadControl::current();
    // While a StopShield is active, even a worker sleeps the full time, without waking on a stop.
    if (control != nullptr && !StopShield::isActive()) {
        control->sleep(milliseconds);
        return;
    }
    // Example: 2500 ms becomes 2 s and 500000000 ns. Each EINTR writes what is left back into
    // remaining, and the sleep resumes from there.
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // Resume after signals until the whole time has passed.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

using ClockService = ReplaceableService<Clock, SystemClock>;

Clock& currentClock() { return ClockService::current(); }

Clock* installClock(Clock* replacement) { return ClockService::install(replacement); }

}  // namespace Ulmaro::Platform
