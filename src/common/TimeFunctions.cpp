/*
 * Converts between UTC calendar fields and 32-bit seconds since 1970, and between offsets east of
 * UTC and their text. Fields become seconds through utcFieldsToSeconds64, whose result the 32-bit
 * forms either reject or hold at the 2038-01-19 03:14:07 limit. Seconds become fields through
 * cachedUtcCalendar, which keeps one converted day per thread.
 */
#include "common/TimeFunctions.h"

#include <algorithm>
#include <limits>

#include "common/StringUtils.h"

namespace Ulmaro {

namespace {

// Divides rounding toward minus infinity when the divisor is positive. For example, floorDiv(-1,
// 4) is -((1 + 3) / 4) = -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The fields of the latest instant, 2038-01-19 03:14:07 UTC.
constexpr int32_t kLatestYear = 2038;
constexpr int32_t kLatestMonth = 1;
constexpr int32_t kLatestDay = 19;
constexpr int32_t kLatestHour = 3;
constexpr int32_t kLatestMinute = 14;
constexpr int32_t kLatestSecond = 7;

}  // namespace

std::string twoDigitText(int64_t value) {
    std::string text = std::to_string(value);
    padLeft(text, 2, '0');
    return text;
}

int32_t clampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t daysInMonth(int32_t month, int32_t year) {
    switch (month) {
        case 2:
            return (year - 1968) % 4 == 0 ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

int64_t utcFieldsToSeconds64(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second) {
    // floorDiv(year - 1969, 4) counts the leap days before the year, counting 1972 from 1973 on.
    // For 2038-01-19 03:14:07 the days are 68 * 365 + 17 + 18 = 24855, and the seconds are 24855 *
    // 86400 + 11647 = 2147483647, the largest int32.
    int64_t days = (static_cast<int64_t>(year) - 1970) * 365 + floorDiv(static_cast<int64_t>(year) - 1969, 4);
    for (int32_t m = 1; m < month && m <= 12; ++m) days += daysInMonth(m, year);
    days += static_cast<int64_t>(day) - 1;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

int32_t utcFieldsToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    if (year < 1970 || year > 2038) return -1;
    const int64_t seconds = utcFieldsToSeconds64(year, month, day, hour, minute, second);
    if (seconds > std::numeric_limits<int32_t>::max()) return -1;
    if (seconds < std::numeric_limits<int32_t>::min()) return -1;
    return static_cast<int32_t>(seconds);
}

int32_t heldUtcFieldsToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                               int32_t second) {
    // limited stays true only while the year and each field so far exceed the latest instant's
    // fields. So 2040-06-25 10:50:59 becomes 2038-01-19 03:14:07 and gives 2147483647.
    year = std::max(year, 1970);
    bool limited = year > kLatestYear;
    year = std::min(year, kLatestYear);
    month = std::clamp(month, 1, 12);
    limited = limited && month > kLatestMonth;
    if (limited) month = kLatestMonth;
    day = std::clamp(day, 1, daysInMonth(month, year));
    limited = limited && day > kLatestDay;
    if (limited) day = kLatestDay;
    hour = std::clamp(hour, 0, 23);
    limited = limited && hour > kLatestHour;
    if (limited) hour = kLatestHour;
    minute = std::clamp(minute, 0, 59);
    limited = limited && minute > kLatestMinute;
    if (limited) minute = kLatestMinute;
    second = std::clamp(second, 0, 59);
    if (limited && second > kLatestSecond) second = kLatestSecond;
    return utcFieldsToSeconds(year, month, day, hour, minute, second);
}

bool cachedUtcCalendar(int32_t seconds, Platform::CalendarTime& fields) {
    // Per thread: every result equals an uncached conversion without a lock.
    thread_local int32_t cachedDayStart = 0;
    thread_local Platform::CalendarTime cachedDay;
    // dayStart is the midnight of the UTC day. For example, 90061 gives 86400 and a second of the
    // day of 3661, which is 01:01:01.
    const int32_t dayStart = static_cast<int32_t>(floorDiv(seconds, 86400) * 86400);
    const int32_t secondOfDay = seconds - dayStart;
    // A cached start of 0 or less always converts again, so 1970-01-01 and earlier days never come
    // from the cache, and the initial 0 needs no separate flag.
    if (cachedDayStart <= 0 || dayStart != cachedDayStart) {
        Platform::CalendarTime utc;
        if (!Platform::utcCalendarTime(seconds, utc)) return false;
        cachedDay = utc;
        cachedDayStart = dayStart;
    }
    // Only the date fields come from the cached day. The time of day is derived here, which lets
    // one conversion serve every second of that day.
    fields = cachedDay;
    fields.hour = secondOfDay / 3600;
    fields.minute = secondOfDay / 60 % 60;
    fields.second = secondOfDay % 60;
    return true;
}

int32_t parseUtcOffset(const std::string& text) {
    int64_t hours = 0;
    int64_t minutes = 0;
    if (wildcardMatch("+??:??", text) || wildcardMatch("-??:??", text)) {
        hours = decimalToInt32(text.substr(1, 2));
        minutes = decimalToInt32(text.substr(4, 2));
    } else if (wildcardMatch("+????", text) || wildcardMatch("-????", text)) {
        hours = decimalToInt32(text.substr(1, 2));
        minutes = decimalToInt32(text.substr(3, 2));
    } else {
        return 0;
    }
    const int64_t value = hours * 3600 + minutes * 60;
    // The sign comes from the first character: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    return static_cast<int32_t>(text[0] == '-' ? -value : value);
}

std::string utcOffsetText(int32_t seconds, bool compact) {
    const int64_t value = seconds;
    // The magnitude is taken in 64 bits, so the int32 minimum has one too. For example, -19800
    // gives 5 hours and 30 minutes, written "-05:30".
    const int64_t a = value < 0 ? -value : value;
    return std::string(value < 0 ? "-" : "+") + twoDigitText(a / 3600) + (compact ? "" : ":") + twoDigitText(a % 3600 / 60);
}

}  // namespace Ulmaro
