#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Clock.h"

namespace UlmaroTest {

// A clock for tests: time stands still until a test advances it, and a sleep
// returns at once after moving the clock on by the time slept. Installed for
// its lifetime; a derived clock is built as Installed<Derived> instead.
class FakeClock : public Ulmaro::Platform::Clock {
public:
    explicit FakeClock(int64_t realtimeMs = 1700000000000LL, int64_t monotonicMs = 1000000, uint32_t ticks = 5000);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    int64_t realtimeMilliseconds() override { return realtime_.load(); }
    int64_t monotonicMilliseconds() override { return monotonic_.load(); }
    uint32_t systemTickCount() override { return ticks_.load(); }
    void sleepMilliseconds(uint32_t milliseconds) override;

    // Moves all three clocks on.
    void advance(int64_t milliseconds);
    // Steps only the wall clock (as a time adjustment would).
    void setRealtime(int64_t milliseconds) { realtime_.store(milliseconds); }
    void setRealtimeSeconds(int64_t seconds) { realtime_.store(seconds * 1000); }
    void setTicks(uint32_t ticks) { ticks_.store(ticks); }
    // Total time slept through this clock, and the number of sleeps.
    int64_t sleptMilliseconds() const { return slept_.load(); }
    int64_t sleepCount() const { return sleeps_.load(); }
    // Sleeps of exactly this length: a test counting one thread's waits is
    // not thrown off by another thread's short polling sleeps.
    int64_t sleepsOf(uint32_t milliseconds) const;

protected:
    // For a derived clock, which Installed<> installs once it is whole.
    struct NotYetInstalled {};
    explicit FakeClock(NotYetInstalled, int64_t realtimeMs = 1700000000000LL, int64_t monotonicMs = 1000000,
                       uint32_t ticks = 5000);

private:
    const bool installedItself_;
    std::atomic<int64_t> realtime_;
    std::atomic<int64_t> monotonic_;
    std::atomic<uint32_t> ticks_;
    std::atomic<int64_t> slept_{0};
    std::atomic<int64_t> sleeps_{0};
    mutable std::mutex lengthsMutex_;
    std::map<uint32_t, int64_t> sleepsByLength_;  // guarded by lengthsMutex_
};

// A derived fake clock, installed only once it is whole and taken out before
// it is taken apart: threads already running must never call into a clock
// whose derived part is not built yet, or no longer there.
template <class DerivedClock>
class Installed final : public DerivedClock {
public:
    template <class... Arguments>
    explicit Installed(Arguments&&... arguments) : DerivedClock(std::forward<Arguments>(arguments)...) {
        Ulmaro::Platform::installClock(this);
    }
    ~Installed() override { Ulmaro::Platform::installClock(nullptr); }
};

}  // namespace UlmaroTest
