#pragma once

#include "common/DateTime.h"

namespace Ulmaro {

// Expires once the wall clock has passed a set instant.
class Timer {
public:
    // Expires at the current second, so it reads as expired one second later.
    Timer();
    Timer(const Timer&) = default;
    Timer& operator=(const Timer&) = default;
    virtual ~Timer() = default;

    void setExpiry(const DateTime& expiry) { expiry_ = expiry; }
    // True once the expiry lies strictly before the current second.
    bool isExpired() const;

private:
    DateTime expiry_;
};

}  // namespace Ulmaro
