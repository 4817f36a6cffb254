#pragma once

#include <cstdint>

namespace Ulmaro {

// Milliseconds since the machine started, carried on past the wrap of the
// system's 32-bit tick count. The wrap state is shared by the whole process.
class TickTimer {
public:
    TickTimer() = default;
    TickTimer(const TickTimer&) = delete;
    TickTimer& operator=(const TickTimer&) = delete;
    virtual ~TickTimer() = default;

    // Each wrap adds 2^32 - 1, not 2^32, as the counter always has.
    virtual uint64_t ticks();
};

}  // namespace Ulmaro
