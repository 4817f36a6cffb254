#pragma once

#include <cstdint>

namespace Ulmaro {

// Suspends the calling thread. Every wait of the program goes through here,
// so that one place decides how waiting works (and tests need no real time).
// On a worker thread it ends early when the worker is asked to stop.
void sleepMilliseconds(uint32_t milliseconds);

// Returns once the wall clock has moved on by the given number of seconds from
// the current second. Sleeps in short steps and gives up after that many
// seconds of steady time, so a clock set back cannot make it hang. On a
// worker thread it returns early when the worker is asked to stop.
void waitSeconds(int32_t seconds);

}  // namespace Ulmaro
