/*
 * Gregorian date arithmetic on day numbers, where 1900-01-01 is day 1. dayNumber and
 * dateOfDayNumber convert between dates and these numbers, both built on daysBeforeYear.
 * tmToSeconds counts seconds from 1970-01-01, and nowMilliseconds adds the 1970 offset to the
 * platform clock's reading.
 */
#include "corelib/Calendar.h"

#include "platform/Clock.h"

namespace UlmaroCorelib {

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t monthLength(int64_t year, int64_t month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return isLeapYear(year) ? 29 : 28;
        default:
            return 31;
    }
}

// Leap days counted from year 1, minus the same count for 1900: for 1970 this is 492 - 19 + 4 -
// 460 = 17, and for 1900 it is 0.
int64_t leapDaysBefore(int64_t year) { return (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 460; }

int64_t daysBeforeYear(int64_t year) { return (year - 1900) * 365 + leapDaysBefore(year); }

// 1970-01-01 gives 1 + 70 * 365 + 17 = 25,568; years up to 1900 add no year days.
int64_t dayNumber(int64_t year, int64_t month, int64_t day) {
    int64_t number = day;
    for (int64_t m = 1; m < month; ++m) number += monthLength(year, m);
    if (year > 1900) number += daysBeforeYear(year);
    return number;
}

void dateOfDayNumber(int64_t number, int64_t& year, int64_t& month, int64_t& day) {
    // An estimate from the 400-year cycle, then corrected.
    year = 1900 + (number - 1) * 400 / 146097;
    while (daysBeforeYear(year) >= number) --year;
    while (daysBeforeYear(year + 1) < number) ++year;
    day = number - daysBeforeYear(year);
    // The month is capped at 12, so leftover days stay in December.
    month = 1;
    while (month < 12 && day > monthLength(year, month)) day -= monthLength(year, month++);
}

int64_t tmToSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
    if (year < 1970 || year > 2038) return -1;
    // Counting from 1970-01-01 gives Unix seconds: 1970-01-02 00:00:00 is 1 day, so 86400.
    const int64_t days = dayNumber(year, month, day) - dayNumber(1970, 1, 1);
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

uint64_t nowMilliseconds() {
    return static_cast<uint64_t>(Ulmaro::Platform::currentClock().realtimeMilliseconds() + kUnixEpochMilliseconds);
}

}  // namespace UlmaroCorelib
