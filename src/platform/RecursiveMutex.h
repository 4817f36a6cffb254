#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace Ulmaro::Platform {

// std::recursive_mutex as a capability for Clang's thread-safety analysis.
// The analysis does not model re-entry: a function that takes it again
// while its caller holds it is declared REQUIRES or leaves the taking to its
// caller. May be used from several threads.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace Ulmaro::Platform
