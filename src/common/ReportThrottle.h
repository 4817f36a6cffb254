#pragma once

#include <cstdint>

#include "platform/Mutex.h"

namespace Ulmaro {

// Counts events of one kind and lets a report of them through at most once
// per interval: the first event is reported at once, later ones with the
// first event after the interval has passed, each report with the events
// since the one before. Time comes from the platform clock. May be used from
// several threads.
class ReportThrottle {
public:
    static constexpr int64_t kOneMinute = 60 * 1000;

    explicit ReportThrottle(int64_t intervalMilliseconds = kOneMinute) : interval_(intervalMilliseconds) {}
    ReportThrottle(const ReportThrottle&) = delete;
    ReportThrottle& operator=(const ReportThrottle&) = delete;

    // Counts one event. True when it is to be reported now; the counts then
    // hold the events since the last report (this one included) and all
    // events so far.
    bool count(uint64_t& sinceLast, uint64_t& total);

private:
    const int64_t interval_;
    Platform::Mutex mutex_;  // guards the members below
    bool reported_ GUARDED_BY(mutex_) = false;
    int64_t lastReport_ GUARDED_BY(mutex_) = 0;
    uint64_t sinceLast_ GUARDED_BY(mutex_) = 0;
    uint64_t total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace Ulmaro
