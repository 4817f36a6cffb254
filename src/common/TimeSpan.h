#pragma once

#include <cstdint>
#include <string>

#include "common/TimeBase.h"
#include "common/TimeSpanFields.h"

namespace Ulmaro {

// A duration in whole seconds, possibly negative. Its text form is "P" followed
// by day, hour, minute and second groups: P1D1H1M1S, P-1M30S, P0.
class TimeSpan : public TimeBase {
public:
    TimeSpan() = default;
    // Arithmetic beyond the 32-bit range wraps, as the stored value is 32-bit.
    TimeSpan(int32_t days, int32_t hours, int32_t minutes, int32_t seconds);
    explicit TimeSpan(int32_t seconds) : TimeBase(seconds) {}
    explicit TimeSpan(const TimeSpanFields& fields);
    TimeSpan(const TimeSpan&) = default;
    TimeSpan& operator=(const TimeSpan&) = default;

    // Throws TimeException (TM_DAYS, TM_HOURS, TM_MINUTES, TM_SECONDS) for a
    // field out of range; the span then keeps its value.
    void set(int32_t days, int32_t hours, int32_t minutes, int32_t seconds);
    TimeSpanFields getFields() const;
    int32_t getDays() const { return getSeconds() / 86400; }
    std::string toString() const;

    // Reads the text form; throws TimeException TM_INPUT when a non-empty text
    // does not start with "P". Fields have no range test.
    static TimeSpanFields parse(const std::string& text);
    // What parse passes over in a text that starts with "P": every character
    // that is not part of a group of digits ending in D, H, M or S (each
    // letter once), of the sign after "P" or of one "T" before a group.
    // Empty when every character counts ("P0" and "P" included): W, Y, a
    // second D, a decimal point, a blank are all returned.
    static std::string ignoredText(const std::string& text);
};

TimeSpan operator+(const TimeSpan& a, const TimeSpan& b);
TimeSpan operator+(int32_t seconds, const TimeSpan& span);
// The divisor is truncated to an integer; one of magnitude below 1 leaves the
// span unchanged rather than dividing by zero.
TimeSpan operator/(const TimeSpan& span, double divisor);

}  // namespace Ulmaro
