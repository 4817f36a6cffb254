#pragma once

#include <cstdint>

#include "corelib/TimeZone.h"

namespace UlmaroCorelib {

// The calendar fields of a core DateTime, which normalize brings back into
// their ranges (years before 1900 become 1900-01-01). A value owned by one
// thread.
class DateTimeDetails {
public:
    // 1900-01-01 00:00:00.000, a Monday, normalised, UTC.
    DateTimeDetails() = default;
    DateTimeDetails(const DateTimeDetails&) = default;
    DateTimeDetails& operator=(const DateTimeDetails&) = default;
    virtual ~DateTimeDetails() = default;

    void assign(const DateTimeDetails& other) { *this = other; }
    // The fields of a core DateTime's count and zone (taken when valid; a
    // copy, so that the details' own zone may be given).
    void setFrom(uint64_t milliseconds, TimeZone valueZone);
    // Negative fields borrow from the larger ones.
    void borrow();
    // Fields beyond their ranges carry into the larger ones.
    void carry();
    void normalize();
    // The UTC instant; local fields are read in the zone (or the local one).
    uint64_t toMilliseconds() const;

    int64_t year = 1900;
    int64_t month = 1;
    int64_t day = 1;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    int64_t millisecond = 0;
    int64_t weekday = 0;  // 0 = Monday
    bool normalised = true;
    bool local = false;
    TimeZone zone;

private:
    void resetToStart();
};

}  // namespace UlmaroCorelib
