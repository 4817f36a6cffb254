#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro {

// The main loop's cycle clock and its alive flag. Each cron owns one; the
// program hands the same one to the cron of every core it builds, so that
// a rebuilt core's cron counts its cycles on from the old one's.
//
// May be used from several threads: plain atomics, each written by the one
// loop that runs at a time, the alive flag also cleared by the status check.
struct CronCycle {
    // Set to 1 while the loop sleeps in the run state; cleared and awaited
    // by the server's status check.
    std::atomic<uint8_t> alive{0};
    // Seconds since 1970 (DateTime seconds); 0 for a cycle start not yet taken.
    std::atomic<int32_t> start{0};
    std::atomic<int32_t> lastWakeCheck{0};
    std::atomic<int32_t> now{0};
};

}  // namespace Ulmaro
