/*
 * Implements a clock that moves only when told to. A plain construction installs it as the
 * platform clock, and its destructor takes it out again; the NotYetInstalled form leaves both of
 * those steps to Installed<>. A sleep is counted and then advances all three times by its length.
 */
#include "support/FakeClock.h"

namespace UlmaroTest {

FakeClock::FakeClock(int64_t realtimeMs, int64_t monotonicMs, uint32_t ticks)
    : installedItself_(true), realtime_(realtimeMs), monotonic_(monotonicMs), ticks_(ticks) {
    Ulmaro::Platform::installClock(this);
}

FakeClock::FakeClock(NotYetInstalled, int64_t realtimeMs, int64_t monotonicMs, uint32_t ticks)
    : installedItself_(false), realtime_(realtimeMs), monotonic_(monotonicMs), ticks_(ticks) {}

FakeClock::~FakeClock() {
    if (installedItself_) Ulmaro::Platform::installClock(nullptr);
}

void FakeClock::sleepMilliseconds(uint32_t milliseconds) {
    slept_ += milliseconds;
    ++sleeps_;
    {
        const std::lock_guard<std::mutex> lock(lengthsMutex_);
        // Counted per length under the mutex: unlike the atomic totals, the map is not safe to
        // update from several threads.
        ++sleepsByLength_[milliseconds];
    }
    advance(milliseconds);
}

int64_t FakeClock::sleepsOf(uint32_t milliseconds) const {
    const std::lock_guard<std::mutex> lock(lengthsMutex_);
    const auto found = sleepsByLength_.find(milliseconds);
    return found == sleepsByLength_.end() ? 0 : found->second;
}

void FakeClock::advance(int64_t milliseconds) {
    realtime_ += milliseconds;
    monotonic_ += milliseconds;
    ticks_ += static_cast<uint32_t>(milliseconds);
}

}  // namespace UlmaroTest
