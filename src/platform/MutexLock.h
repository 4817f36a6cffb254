#pragma once

#include "platform/ThreadSafety.h"

namespace Ulmaro::Platform {

// Holds a Mutex or RecursiveMutex for one scope, like std::unique_lock: it
// may be released early and taken again. Lives on the stack of one thread.
template <typename LockType>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(LockType& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    LockType& mutex_;
    bool held_ = true;
};

}  // namespace Ulmaro::Platform
