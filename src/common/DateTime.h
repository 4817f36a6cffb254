#pragma once

#include <cstdint>
#include <string>

#include "common/DateTimeFields.h"
#include "common/TimeBase.h"
#include "common/TimeSpan.h"
#include "common/TimeZoneRule.h"

namespace Ulmaro {

// A point in time: whole seconds since 1970-01-01 00:00:00 UTC, from 0 to
// 2,147,483,647 (2038-01-19 03:14:07). Shown as local time of its own zone
// rule, or of the process's local rule when it has none. Nothing here throws.
class DateTime : public TimeBase {
public:
    // Now.
    DateTime();
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;
    // A negative count gives 0.
    explicit DateTime(int32_t seconds);
    explicit DateTime(const DateTimeFields& fields);
    // "2018-06-04T14:05:09+02:00", "20180604T120509Z", "2018-06-04" (local
    // midnight); an empty text gives 0.
    explicit DateTime(const std::string& text);

    void setToNow();
    // The UTC fields; their rule is the own or local rule with the flag cleared.
    DateTimeFields getFields() const;
    void getUtcDate(int32_t& year, int32_t& month, int32_t& day, int32_t& weekday) const;
    void getUtcTimeOfDay(int32_t& hour, int32_t& minute, int32_t& second) const;
    TimeZoneRule getTimeZoneRule() const;
    // Sets the value from fields held within the representable range; local
    // fields when the rule's flag is set. Fields beyond 2038-01-19 03:14:07
    // leave the value unchanged.
    void setFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                   const TimeZoneRule& rule, bool daylightCorrection);

    // 2018-06-04T14:05:09 (compact 20180604T140509), with zone +02:00 (+0200).
    std::string toLocalString(bool compact, bool withZone) const;
    // 2018-06-04T12:05:09Z (compact 20180604T120509Z).
    std::string toUtcString(bool compact) const;

    // Results are held within the representable range.
    DateTime& operator+=(const TimeSpan& span);

    // Truncates to a multiple of the span counted in local time (a week: local
    // Monday 00:00).
    void roundDown(const TimeSpan& span);
    void roundDown(const TimeSpan& span, const TimeZoneRule& rule);

private:
    void storeInstant(int64_t seconds);
    bool applyFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                     const TimeZoneRule& rule, bool daylightCorrection);

    TimeZoneRule ownRule_;
};

DateTime operator+(const DateTime& instant, const TimeSpan& span);
DateTime operator-(const DateTime& instant, const TimeSpan& span);
TimeSpan operator-(const DateTime& a, const DateTime& b);

}  // namespace Ulmaro
