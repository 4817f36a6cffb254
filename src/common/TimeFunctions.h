#pragma once

#include <cstdint>
#include <string>

#include "platform/LocalTime.h"

namespace Ulmaro {

// A number of at least two digits, with a leading "0" below 10.
std::string twoDigitText(int64_t value);
// Holds a wide result within the 32-bit range instead of wrapping.
int32_t clampToInt32(int64_t value);

// Days of a month; February has 29 days in every fourth year counted from 1968.
int32_t daysInMonth(int32_t month, int32_t year);

// UTC fields to seconds since the epoch, without any range check; the leap rule
// is that of daysInMonth.
int64_t utcFieldsToSeconds64(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second);
// The same for the range of a DateTime: -1 for a year outside 1970 to 2038 or
// an instant after 2038-01-19 03:14:07.
int32_t utcFieldsToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// Fields held within their ranges, and past the latest year at the latest
// instant's as far as they exceed it; then utcFieldsToSeconds of them (-1
// beyond 2038-01-19 03:14:07).
int32_t heldUtcFieldsToSeconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                               int32_t second);

// Seconds to UTC calendar fields; false (fields unchanged) when the C library
// cannot convert. Caches the last converted day per thread, since every log
// line converts its stamp.
bool cachedUtcCalendar(int32_t seconds, Platform::CalendarTime& fields);

// "+hh:mm" / "-hh:mm" or "+hhmm" / "-hhmm" to seconds east of UTC; 0 otherwise.
int32_t parseUtcOffset(const std::string& text);
// Seconds east of UTC as "+hh:mm" ("+hhmm" when compact).
std::string utcOffsetText(int32_t seconds, bool compact = false);

}  // namespace Ulmaro
