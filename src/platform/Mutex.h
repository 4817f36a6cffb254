#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace Ulmaro::Platform {

// std::mutex as a capability that Clang's thread-safety analysis knows, so
// that members can be declared GUARDED_BY it. Hold it with MutexLock; wait
// on it with std::condition_variable_any. May be used from several threads.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

}  // namespace Ulmaro::Platform
