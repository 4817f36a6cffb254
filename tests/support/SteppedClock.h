#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Clock.h"

namespace UlmaroTest {

// A clock for tests with worker threads: time stands still until the test
// moves it. A worker thread's sleep blocks until time has moved past its
// wake-up (or, unshielded, until the worker is asked to stop); any other
// thread's sleep moves time on by the time slept itself and yields for a
// moment of real time, so that a thread polling for a worker lets it run.
// Installed for its lifetime.
class SteppedClock : public Ulmaro::Platform::Clock {
public:
    explicit SteppedClock(int64_t realtimeMs = 1700000000000LL);
    ~SteppedClock() override;
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    int64_t realtimeMilliseconds() override;
    int64_t monotonicMilliseconds() override;
    uint32_t systemTickCount() override;
    void sleepMilliseconds(uint32_t milliseconds) override;

    // Moves wall and steady time on and wakes the sleepers due by then.
    void advance(int64_t milliseconds);
    // Steps only the wall clock (as a time adjustment would).
    void setRealtime(int64_t milliseconds);
    // Worker threads blocked in a sleep now.
    int32_t sleepers();

private:
    std::mutex mutex_;  // guards every member below
    std::condition_variable moved_;
    int64_t realtime_;
    int64_t monotonic_ = 1000000;
    int32_t sleepers_ = 0;
};

}  // namespace UlmaroTest
