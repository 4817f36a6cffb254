#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ServiceNotifier.h"

namespace UlmaroTest {

// A service manager for tests: keeps every notification instead of sending
// it, and asks for a watchdog when told to. Installed for its lifetime.
class RecordingServiceNotifier : public Ulmaro::Platform::ServiceNotifier {
public:
    explicit RecordingServiceNotifier(uint64_t watchdogMicroseconds = 0)
        : watchdog_(watchdogMicroseconds), previous_(Ulmaro::Platform::installServiceNotifier(this)) {}
    ~RecordingServiceNotifier() override { Ulmaro::Platform::installServiceNotifier(previous_); }
    RecordingServiceNotifier(const RecordingServiceNotifier&) = delete;
    RecordingServiceNotifier& operator=(const RecordingServiceNotifier&) = delete;

    int notify(const std::string& state) override {
        const int64_t now = Ulmaro::Platform::currentClock().monotonicMilliseconds();
        std::lock_guard<std::mutex> hold(mutex_);
        states_.push_back(state);
        if (state == "WATCHDOG=1") watchdogTimes_.push_back(now);
        return 0;
    }
    uint64_t watchdogMicroseconds() override { return watchdog_; }

    std::vector<std::string> states() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return states_;
    }
    // The states without the watchdog's.
    std::vector<std::string> statesBesideWatchdog() const {
        std::vector<std::string> kept;
        for (const std::string& state : states()) {
            if (state != "WATCHDOG=1") kept.push_back(state);
        }
        return kept;
    }

    // When each WATCHDOG=1 came, on the clock in use.
    std::vector<int64_t> watchdogTimes() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return watchdogTimes_;
    }
    // The longest time between two of them, and from the first to the given time.
    int64_t longestWatchdogGapMs(int64_t until) const {
        const std::vector<int64_t> times = watchdogTimes();
        int64_t longest = 0;
        for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
        if (!times.empty()) longest = std::max(longest, until - times.back());
        return longest;
    }

private:
    const uint64_t watchdog_;
    Ulmaro::Platform::ServiceNotifier* const previous_;
    mutable std::mutex mutex_;  // guards states_
    std::vector<std::string> states_;
    std::vector<int64_t> watchdogTimes_;
};

}  // namespace UlmaroTest
