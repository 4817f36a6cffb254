/*
 * Pairs a millisecond count from 1900 with a display zone and hands calendar work to
 * DateTimeDetails in both directions.
 */
#include "corelib/DateTime.h"

#include "corelib/DateTimeDetails.h"

namespace UlmaroCorelib {

DateTime::DateTime() : zone_(TimeZone::getLocal()) {}

DateTime::DateTime(uint64_t milliseconds, const TimeZone& zone) : milliseconds_(milliseconds) {
    if (zone.isValid()) zone_ = zone;
}

DateTime::DateTime(const DateTimeDetails& details) : milliseconds_(details.toMilliseconds()), zone_(details.zone) {}

// The fields come back as UTC even when the value carries a zone.
DateTimeDetails DateTime::toDetails() const {
    DateTimeDetails details;
    details.setFrom(milliseconds_, zone_);
    details.local = false;
    return details;
}

}  // namespace UlmaroCorelib
