#pragma once

#include <cstdint>
#include <functional>

namespace Ulmaro::Platform {

class ThreadControl;

// Tells how to wake the calling worker thread out of a blocking call when it
// is terminated (for a socket: shut it down). Registered for the lifetime of
// this object; does nothing on threads not started as workers. Whatever the
// wake-up touches must outlive this object.
class ThreadWakeUp {
public:
    explicit ThreadWakeUp(std::function<void()> wakeUp);
    // Returns once a wake-up running on another thread has finished.
    ~ThreadWakeUp();
    ThreadWakeUp(const ThreadWakeUp&) = delete;
    ThreadWakeUp& operator=(const ThreadWakeUp&) = delete;

private:
    ThreadControl* control_;
    uint64_t id_ = 0;
};

}  // namespace Ulmaro::Platform
