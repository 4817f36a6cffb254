#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace Ulmaro::Platform {

// Holds two distinct mutexes of one kind for one scope, taken together
// without deadlock whatever order other threads name them in (std::lock).
// Lives on the stack of one thread.
template <typename LockType>
class SCOPED_CAPABILITY MutexPairLock {
public:
    MutexPairLock(LockType& first, LockType& second) ACQUIRE(first, second) : first_(first), second_(second) {
        std::lock(first_, second_);
    }
    ~MutexPairLock() RELEASE() {
        second_.unlock();
        first_.unlock();
    }
    MutexPairLock(const MutexPairLock&) = delete;
    MutexPairLock& operator=(const MutexPairLock&) = delete;

private:
    LockType& first_;
    LockType& second_;
};

}  // namespace Ulmaro::Platform
