#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace UlmaroTest {

// The system's time, but sleeps that return at once: for threads whose
// pauses a test does not want to wait for. Before the test stops those
// threads (a stop's time-out counts its sleeps) it makes the sleeps real
// again. Installed for its lifetime, which must outlast every thread that
// may sleep through it.
class InstantClock : public Ulmaro::Platform::SystemClock {
public:
    InstantClock() : previous_(Ulmaro::Platform::installClock(this)) {}
    ~InstantClock() override { Ulmaro::Platform::installClock(previous_); }
    InstantClock(const InstantClock&) = delete;
    InstantClock& operator=(const InstantClock&) = delete;

    void sleepMilliseconds(uint32_t milliseconds) override {
        if (!instant_.load()) {
            SystemClock::sleepMilliseconds(milliseconds);
            return;
        }
        slept_ += milliseconds;
    }
    void setInstant(bool instant) { instant_.store(instant); }
    // The time slept instantly.
    int64_t sleptMilliseconds() const { return slept_.load(); }

private:
    Ulmaro::Platform::Clock* const previous_;
    std::atomic<bool> instant_{true};
    std::atomic<int64_t> slept_{0};
};

}  // namespace UlmaroTest
