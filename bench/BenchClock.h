/*
 * A manual clock for benches, installed as the platform clock from construction to destruction.
 * One atomic millisecond count answers realtime, monotonic and tick readings alike, and it moves
 * only through setSeconds, advanceSeconds or sleepMilliseconds.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace UlmaroBench {

// The bench's own clock: time moves only when the bench moves it or sleeps.
// Installed for its lifetime.
class BenchClock : public Ulmaro::Platform::Clock {
public:
    // Seconds are stored as milliseconds, so a start of 100 reads as 100000 from every reading
    // method.
    explicit BenchClock(int64_t startSeconds) : now_(startSeconds * 1000) { Ulmaro::Platform::installClock(this); }
    ~BenchClock() override { Ulmaro::Platform::installClock(nullptr); }
    BenchClock(const BenchClock&) = delete;
    BenchClock& operator=(const BenchClock&) = delete;

    int64_t realtimeMilliseconds() override { return now_.load(std::memory_order_relaxed); }
    int64_t monotonicMilliseconds() override { return now_.load(std::memory_order_relaxed); }
    // Keeps only the low 32 bits of the count, so the tick count wraps after 2^32 ms.
    uint32_t systemTickCount() override { return static_cast<uint32_t>(now_.load(std::memory_order_relaxed)); }
    // Returns at once; a sleep only advances the shared count.
    void sleepMilliseconds(uint32_t milliseconds) override { now_ += milliseconds; }
    void setSeconds(int64_t seconds) { now_.store(seconds * 1000, std::memory_order_relaxed); }
    void advanceSeconds(int64_t seconds) { now_ += seconds * 1000; }

private:
    std::atomic<int64_t> now_;
};

}  // namespace UlmaroBench
