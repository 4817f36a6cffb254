#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/TimeZoneRule.h"

namespace Ulmaro {

// A date and time of day, in UTC while the rule's flag is clear and in local
// time of the rule once it is set.
struct DateTimeFields {
    int32_t year = 1970;
    int32_t month = 1;    // 1 to 12
    int32_t day = 1;      // 1 to 31
    int32_t weekday = 0;  // 0 = Monday; ignored when fields become seconds
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    TimeZoneRule rule;

    // UTC fields to local fields of their rule (nothing when already local).
    void toLocal();
    // Reads "2018-06-04T14:05:09+02:00", "20180604T140509Z", "2018-06-04" and
    // the like; parts that cannot be read keep their defaults. A text without
    // zone is local time, one ending in "Z" UTC. statedOffset, when given,
    // receives the offset an offset zone part states.
    void parse(const std::string& text, std::optional<int32_t>* statedOffset = nullptr);
    void parseDate(const std::string& text);
    void parseTime(const std::string& text);
    // 2018-06-04 / 20180604 and 14:05:09 / 140509.
    std::string dateText(bool compact) const;
    std::string timeText(bool compact) const;
};

// Seconds to UTC fields (clear rule), through the per-thread day cache of
// cachedUtcCalendar; the new fields' values when the C library cannot convert.
DateTimeFields cachedGmTime(int32_t seconds);

}  // namespace Ulmaro
