#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// A broken-down time as the C library's conversions give it, with the month
// counted from 1 and the weekday from Monday (0) to Sunday (6).
struct CalendarTime {
    int32_t year = 1970;
    int32_t month = 1;
    int32_t day = 1;
    int32_t weekday = 3;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    // Local conversions only: daylight time in force, and the offset east of UTC.
    bool daylight = false;
    int32_t utcOffset = 0;
};

// Makes the C library read its zone again (TZ or the system's local zone).
void reloadLocalTimeZone();
// Seconds since the epoch to UTC fields; false when the C library cannot convert.
bool utcCalendarTime(int64_t seconds, CalendarTime& fields);
// Seconds since the epoch to local fields of the C library's zone.
bool localCalendarTime(int64_t seconds, CalendarTime& fields);
// Local wall-clock fields to seconds since the epoch, the C library choosing
// whether daylight time applies; false when the fields cannot be converted.
bool localCalendarToSeconds(const CalendarTime& fields, int64_t& seconds);
// The abbreviation of the local zone in force at the instant ("CET",
// "CEST"); empty when the C library gives none.
std::string localZoneAbbreviation(int64_t seconds);

}  // namespace Ulmaro::Platform
