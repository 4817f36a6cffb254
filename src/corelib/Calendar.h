#pragma once

#include <cstdint>

// Gregorian calendar arithmetic of the core library, with 1900-01-01 as day 1.
// Stateless and safe from any thread.
namespace UlmaroCorelib {

bool isLeapYear(int64_t year);
int64_t monthLength(int64_t year, int64_t month);
// Leap days between 1900 and the start of the year.
int64_t leapDaysBefore(int64_t year);
int64_t daysBeforeYear(int64_t year);
// 1900-01-01 is 1; days before the month plus the day, plus the years' days after 1900.
int64_t dayNumber(int64_t year, int64_t month, int64_t day);
// The date of a day number.
void dateOfDayNumber(int64_t number, int64_t& year, int64_t& month, int64_t& day);
// Seconds since 1970 of UTC fields; -1 outside the years 1970 to 2038.
int64_t tmToSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second);
// Now as milliseconds counted from 1900-01-01 as day 1.
uint64_t nowMilliseconds();

constexpr int64_t kMillisecondsPerDay = 86400000;
// 1970-01-01 is day 25,568.
constexpr int64_t kUnixEpochMilliseconds = 25568 * kMillisecondsPerDay;

}  // namespace UlmaroCorelib
