#pragma once

#include <cstdint>

namespace Ulmaro {

// A whole number of seconds: the length of a TimeSpan or the instant of a
// DateTime. One set of comparisons serves both.
class TimeBase {
public:
    TimeBase() = default;
    TimeBase(const TimeBase&) = default;
    TimeBase& operator=(const TimeBase&) = default;
    virtual ~TimeBase();

    int32_t getSeconds() const { return seconds_; }
    // A negative value stores 0: date-times never go below the epoch.
    void setSeconds(int32_t seconds);
    bool isZero() const { return seconds_ == 0; }

    bool operator==(const TimeBase& other) const { return seconds_ == other.seconds_; }
    bool operator!=(const TimeBase& other) const { return seconds_ != other.seconds_; }
    bool operator<(const TimeBase& other) const { return seconds_ < other.seconds_; }
    bool operator<=(const TimeBase& other) const { return seconds_ <= other.seconds_; }
    bool operator>(const TimeBase& other) const { return seconds_ > other.seconds_; }

protected:
    explicit TimeBase(int32_t seconds) : seconds_(seconds) {}
    // Stores any value, negative spans included.
    void storeSeconds(int32_t seconds) { seconds_ = seconds; }

private:
    int32_t seconds_ = 0;
};

}  // namespace Ulmaro
