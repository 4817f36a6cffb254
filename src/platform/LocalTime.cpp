/*
 * Converts between seconds since the epoch and CalendarTime fields through the C library's
 * reentrant gmtime_r and localtime_r, its mktime and its zone data. The two directions of
 * conversion share fromTm, which turns the library's base-1900 year, zero-based month and
 * Sunday-first weekday into the fields' counting. reloadLocalTimeZone only makes the library read
 * TZ again, so later local conversions use the new zone.
 */
#include "platform/LocalTime.h"

#include <ctime>

namespace Ulmaro::Platform {

namespace {

void fromTm(const std::tm& tm, CalendarTime& fields) {
    fields.year = tm.tm_year + 1900;
    fields.month = tm.tm_mon + 1;
    fields.day = tm.tm_mday;
    // tm_wday counts from Sunday (0); adding 6 modulo 7 moves Monday to 0, e.g. Sunday 0 gives 6
    // and Monday 1 gives 0.
    fields.weekday = (tm.tm_wday + 6) % 7;
    fields.hour = tm.tm_hour;
    fields.minute = tm.tm_min;
    fields.second = tm.tm_sec;
    fields.daylight = tm.tm_isdst > 0;
    fields.utcOffset = static_cast<int32_t>(tm.tm_gmtoff);
}

bool convert(std::tm* (*conversion)(const time_t*, std::tm*), int64_t seconds, CalendarTime& fields) {
    const time_t value = static_cast<time_t>(seconds);
    std::tm tm{};
    if (conversion(&value, &tm) == nullptr) return false;
    fromTm(tm, fields);
    return true;
}

}  // namespace

void reloadLocalTimeZone() { ::tzset(); }

bool utcCalendarTime(int64_t seconds, CalendarTime& fields) { return convert(::gmtime_r, seconds, fields); }

bool localCalendarTime(int64_t seconds, CalendarTime& fields) { return convert(::localtime_r, seconds, fields); }

bool localCalendarToSeconds(const CalendarTime& fields, int64_t& seconds) {
    std::tm tm{};
    tm.tm_year = fields.year - 1900;
    tm.tm_mon = fields.month - 1;
    tm.tm_mday = fields.day;
    tm.tm_hour = fields.hour;
    tm.tm_min = fields.minute;
    tm.tm_sec = fields.second;
    tm.tm_isdst = -1;
    // A sentinel that mktime overwrites only when it converts, so a still-negative weekday tells a
    // real failure apart from a valid result of -1.
    tm.tm_wday = -1;
    const time_t result = ::mktime(&tm);
    // -1 is also 1969-12-31 23:59:59 UTC; mktime then fills in the fields.
    if (result == static_cast<time_t>(-1) && tm.tm_wday < 0) return false;
    seconds = static_cast<int64_t>(result);
    return true;
}

std::string localZoneAbbreviation(int64_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&value, &tm) == nullptr || tm.tm_zone == nullptr) return std::string();
    return tm.tm_zone;
}

}  // namespace Ulmaro::Platform
