#pragma once

#include <cstdint>

namespace Ulmaro::Platform {

// The program's only source of time and its only way to wait. Tests install
// their own clock so that nothing waits in real time.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time (CLOCK_REALTIME) in milliseconds since 1970-01-01 UTC.
    virtual int64_t realtimeMilliseconds() = 0;
    // A steady count of milliseconds (CLOCK_MONOTONIC) for time-outs and lock timing.
    virtual int64_t monotonicMilliseconds() = 0;
    // The same count in microseconds, for measuring short durations.
    virtual int64_t monotonicMicroseconds() { return monotonicMilliseconds() * 1000; }
    // The 32-bit millisecond count since the machine started; wraps after 49.7 days.
    virtual uint32_t systemTickCount() = 0;
    // Suspends the calling thread. On a worker thread (ThreadControl) the
    // system clock's sleep ends early when the worker is asked to stop, and
    // parks while it is suspended, unless a StopShield is held.
    virtual void sleepMilliseconds(uint32_t milliseconds) = 0;

    int64_t realtimeSeconds();
};

// The real clock of the operating system.
class SystemClock : public Clock {
public:
    int64_t realtimeMilliseconds() override;
    int64_t monotonicMilliseconds() override;
    int64_t monotonicMicroseconds() override;
    uint32_t systemTickCount() override;
    void sleepMilliseconds(uint32_t milliseconds) override;
};

// The clock in use: the system clock unless a test installed another one.
Clock& currentClock();
// Installs a clock (tests); nullptr restores the system clock. The caller
// keeps ownership and must restore before the clock goes away.
Clock* installClock(Clock* replacement);

}  // namespace Ulmaro::Platform
