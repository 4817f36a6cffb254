#pragma once

#include <cstdint>

namespace UlmaroCorelib {

// How long a guarded section waited for its lock and held it, in TickTimer
// ticks (one tick is one millisecond). A plain value for one thread.
class LockTiming {
public:
    static constexpr double kTicksPerMillisecond = 1.0;

    long double getLockingMs() const { return static_cast<long double>(waitingTicks) / kTicksPerMillisecond; }
    long double getLockedMs() const { return static_cast<long double>(heldTicks) / kTicksPerMillisecond; }

    uint64_t waitingTicks = 0;
    uint64_t heldTicks = 0;
};

}  // namespace UlmaroCorelib
