#pragma once

namespace Ulmaro::Platform {

// While one lives, the calling thread's sleeps last their full time even
// after a stop request and do not park for a suspension. For waits that are
// not the worker's own waiting points: the time-out polls of a stopper, lock
// retries. Nests.
class StopShield {
public:
    StopShield();
    ~StopShield();
    StopShield(const StopShield&) = delete;
    StopShield& operator=(const StopShield&) = delete;

    // Whether the calling thread holds a shield.
    static bool isActive();
};

}  // namespace Ulmaro::Platform
