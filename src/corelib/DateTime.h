#pragma once

#include <cstdint>

#include "corelib/TimeZone.h"

namespace UlmaroCorelib {

class DateTimeDetails;

// A UTC instant in milliseconds, counted with 1900-01-01 as day 1 (so that
// day starts at 86,400,000), and the zone it is shown in. Not the common
// library's Ulmaro::DateTime. A value owned by one thread.
class DateTime {
public:
    // Zero, in the local zone.
    DateTime();
    // The zone is taken only when it is valid.
    DateTime(uint64_t milliseconds, const TimeZone& zone);
    explicit DateTime(const DateTimeDetails& details);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;
    virtual ~DateTime() = default;

    uint64_t getMilliseconds() const { return milliseconds_; }
    void setMilliseconds(uint64_t milliseconds) { milliseconds_ = milliseconds; }
    TimeZone getZone() const { return zone_; }
    // The calendar fields of the value, in UTC.
    DateTimeDetails toDetails() const;

private:
    uint64_t milliseconds_ = 0;
    TimeZone zone_;
};

}  // namespace UlmaroCorelib
