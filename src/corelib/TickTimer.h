#pragma once

#include <cstdint>

namespace UlmaroCorelib {

// The core library's tick counter: the monotonic clock's milliseconds, 64-bit,
// so it never wraps. Safe from any thread.
class TickTimer {
public:
    static constexpr uint64_t kFrequency = 1000;

    TickTimer() = default;
    TickTimer(const TickTimer&) = default;
    TickTimer& operator=(const TickTimer&) = default;
    virtual ~TickTimer() = default;

    virtual uint64_t ticks();
    // A tick difference in milliseconds.
    static uint64_t toMilliseconds(uint64_t ticks) { return ticks * 1000 / kFrequency; }
};

}  // namespace UlmaroCorelib
