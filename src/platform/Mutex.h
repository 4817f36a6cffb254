#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace Ulmaro::Platform {

// A standard mutex as a capability that Clang's thread-safety analysis
// knows, so that members can be declared GUARDED_BY it. Hold it with
// MutexLock; wait on it with std::condition_variable_any. May be used from
// several threads.
template <typename StandardMutex>
class CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    StandardMutex mutex_;
};

using Mutex = BasicMutex<std::mutex>;

}  // namespace Ulmaro::Platform
