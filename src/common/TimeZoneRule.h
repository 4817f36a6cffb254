#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/TimeBase.h"
#include "common/TransitionRule.h"

namespace Ulmaro {

// A zone as a yearly rule: a standard offset, a daylight offset and the two
// changes between them. Text form: +01:00 (+01:00 3M5W6D2H-10M5W6D3H), or the
// standard offset alone for a zone without daylight time.
struct TimeZoneRule {
    // Classes of getDaylightState.
    static constexpr int32_t kDaylight = 1;
    static constexpr int32_t kStandard = 2;
    static constexpr int32_t kNearStart = 3;
    static constexpr int32_t kNearEnd = 4;

    // Inside a DateTime: the value has a rule of its own. Inside DateTimeFields:
    // the fields are local time of this rule.
    bool isSet = false;
    int32_t standardOffset = 0;  // seconds east of UTC
    int32_t daylightOffset = 0;  // added during daylight time; 0 = none
    TransitionRule start;        // hour in local standard time
    TransitionRule end;          // hour in local daylight time

    void clear() { *this = TimeZoneRule(); }
    void assign(const TimeZoneRule& other) { *this = other; }
    // Reads the text form and sets the flag. A daylight part that is not two
    // valid changes leaves standard time only.
    void parse(const std::string& text);
    std::string toString() const;

    // UTC instants of the year's changes (0 for a rule without offsets).
    int64_t getDaylightStart(int32_t year) const;
    int64_t getDaylightEnd(int32_t year) const;
    bool isDaylightSaving(const TimeBase& instant) const;
    int32_t getOffsetAt(const TimeBase& instant) const;
    // The offset in force as +hh:mm (+hhmm when compact).
    std::string offsetText(const TimeBase& instant, bool compact) const;
    // Classifies an instant computed from local fields read as standard time:
    // kDaylight, kStandard, or near a change (kNearStart, kNearEnd).
    int32_t getDaylightState(const TimeBase& instant) const;
    // The class of instant t against the year's start s and end e of daylight
    // time and the daylight offset d, all in one unit.
    static int32_t classifyDaylight(int64_t t, int64_t s, int64_t e, int64_t d);

    // The zone part of a date-time text ("+02:00", "+0200", "+120" minutes or a
    // whole rule text); reference is the date and time read as UTC, local the
    // process's local rule. Gives the offset the text states, none for a whole
    // rule text.
    std::optional<int32_t> parseZone(const std::string& text, const TimeBase& reference, const TimeZoneRule& local);
    // The rule becomes the local rule with the stated offset in force at the
    // reference; both give the stated offset.
    int32_t setFromOffsetText(const std::string& text, const TimeBase& reference, const TimeZoneRule& local);
    int32_t setFromMinutesText(const std::string& text, const TimeBase& reference, const TimeZoneRule& local);

    bool operator==(const TimeZoneRule&) const = default;

private:
    int64_t changeInstant(const TransitionRule& change, int32_t year) const;
    bool isDaylightSavingAt(int64_t seconds) const;
    int32_t offsetAtSeconds(int64_t seconds) const;
    int32_t setTotalOffset(int64_t offset, const TimeBase& reference, const TimeZoneRule& local);
};

}  // namespace Ulmaro
