/*
 * Test clock installed globally for its lifetime: time moves only through advance or a
 * non-worker's sleep, and worker sleeps wait on a condition variable until monotonic time passes
 * their wake-up.
 */
#include "support/SteppedClock.h"

#include <chrono>
#include <thread>

#include "platform/StopShield.h"
#include "platform/ThreadControl.h"

namespace UlmaroTest {

SteppedClock::SteppedClock(int64_t realtimeMs) : realtime_(realtimeMs) { Ulmaro::Platform::installClock(this); }

SteppedClock::~SteppedClock() {
    Ulmaro::Platform::installClock(nullptr);
    // Orders the last sleep of a worker that has gone before this clock goes.
    std::lock_guard<std::mutex> hold(mutex_);
}

int64_t SteppedClock::realtimeMilliseconds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return realtime_;
}

int64_t SteppedClock::monotonicMilliseconds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return monotonic_;
}

// Truncates the monotonic count to 32 bits, so it wraps as a tick counter does.
uint32_t SteppedClock::systemTickCount() { return static_cast<uint32_t>(monotonicMilliseconds()); }

void SteppedClock::sleepMilliseconds(uint32_t milliseconds) {
    const Ulmaro::Platform::ThreadControl* worker = Ulmaro::Platform::ThreadControl::current();
    if (worker == nullptr) {
        advance(milliseconds);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return;
    }
    const bool shielded = Ulmaro::Platform::StopShield::isActive();
    std::unique_lock<std::mutex> hold(mutex_);
    // At 1000000, a 50 ms sleep returns once advance brings monotonic time to 1000050 or beyond.
    const int64_t wakeUp = monotonic_ + milliseconds;
    ++sleepers_;
    // Under an active StopShield the stop message is ignored, so only moving time ends the sleep.
    while (monotonic_ < wakeUp && (shielded || worker->stopMessage() == 0)) {
        // A stop message does not notify this clock: look again soon.
        moved_.wait_for(hold, std::chrono::milliseconds(1));
    }
    --sleepers_;
}

void SteppedClock::advance(int64_t milliseconds) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        realtime_ += milliseconds;
        monotonic_ += milliseconds;
    }
    moved_.notify_all();
}

// No notify: sleepers wait on monotonic time, which this leaves unchanged.
void SteppedClock::setRealtime(int64_t milliseconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    realtime_ = milliseconds;
}

int32_t SteppedClock::sleepers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sleepers_;
}

}  // namespace UlmaroTest
