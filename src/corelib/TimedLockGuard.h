#pragma once

#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "corelib/LockTiming.h"
#include "corelib/ThreadLock.h"

namespace Ulmaro {
class LoggerUnit;
}

namespace UlmaroCorelib {

// Holds a ThreadLock for one scope and records into the caller's LockTiming
// how long it waited for the lock and how long it held it. Lives on the stack
// of one thread.
class TimedLockGuard {
public:
    TimedLockGuard(ThreadLock& lock, LockTiming& timing);
    ~TimedLockGuard();
    TimedLockGuard(const TimedLockGuard&) = delete;
    TimedLockGuard& operator=(const TimedLockGuard&) = delete;

private:
    ThreadLock* lock_;
    LockTiming* timing_;
    uint64_t start_;
};

// The report every user of the guard makes after it ended: a wait above
// 500 ms as a debug line of level 1 beginning "WARNING", and at debug level
// exactly 5 both times. An empty unit writes nothing.
void reportLockTiming(const LockTiming& timing, const std::string& user,
                      const Ulmaro::SmartPointer<Ulmaro::LoggerUnit>& unit);

}  // namespace UlmaroCorelib
