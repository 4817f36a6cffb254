#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
        std::lock_guard<std::mutex> hold(mutex_);
        states_.push_back(state);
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

private:
    const uint64_t watchdog_;
    Ulmaro::Platform::ServiceNotifier* const previous_;
    mutable std::mutex mutex_;  // guards states_
    std::vector<std::string> states_;
};

}  // namespace UlmaroTest
