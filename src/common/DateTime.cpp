/*
 * Keeps an instant as int32 seconds and converts it to and from calendar fields and text. Values
 * from the clock, from sums and from local fields go through storeInstant, which clamps them to 0
 * through the largest int32. applyFields turns fields into seconds and keeps their rule as
 * ownRule_, which later chooses the local time shown. getFields goes back to UTC fields for
 * toLocal to shift. Each constructor sets up the time zone before it sets the value.
 */
#include "common/DateTime.h"

#include <algorithm>
#include <limits>

#include "common/LocalTimeZone.h"
#include "common/TimeFunctions.h"
#include "platform/Clock.h"

namespace Ulmaro {

namespace {

constexpr int64_t kLatest = std::numeric_limits<int32_t>::max();

int64_t now() { return Platform::currentClock().realtimeSeconds(); }

}  // namespace

DateTime::DateTime() {
    setUpTimeZone();
    storeInstant(now());
}

DateTime::DateTime(int32_t seconds) {
    setUpTimeZone();
    setSeconds(seconds);
}

DateTime::DateTime(const DateTimeFields& fields) {
    setUpTimeZone();
    setFields(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second, fields.rule, true);
}

DateTime::DateTime(const std::string& text) {
    setUpTimeZone();
    if (text.empty()) return;
    DateTimeFields fields;
    std::optional<int32_t> statedOffset;
    fields.parse(text, &statedOffset);
    // Without an offset in the text, the parsed rule decides. When its flag is set, the fields are
    // local time and get daylight correction; when it is clear, they are UTC.
    if (!statedOffset) {
        setFields(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second, fields.rule, true);
        return;
    }
    // A stated offset names one instant, also in the hour that a clock change
    // skips or repeats; the zone's rule only serves to show the value.
    TimeZoneRule stated;
    stated.isSet = true;
    stated.standardOffset = *statedOffset;
    // There is no daylight correction here, because the stated offset is already the full offset.
    // The own rule becomes the parsed one only on success, so the zone shown follows the text
    // while the instant follows the stated offset.
    if (applyFields(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second, stated, false)) {
        ownRule_ = fields.rule;
    }
}

// Held within 0 and the latest instant: a later clock or sum must not wrap
// into the past.
void DateTime::storeInstant(int64_t seconds) { setSeconds(static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, kLatest))); }

void DateTime::setToNow() { storeInstant(now()); }

void DateTime::getUtcDate(int32_t& year, int32_t& month, int32_t& day, int32_t& weekday) const {
    const DateTimeFields fields = cachedGmTime(getSeconds());
    year = fields.year;
    month = fields.month;
    day = fields.day;
    weekday = fields.weekday;
}

void DateTime::getUtcTimeOfDay(int32_t& hour, int32_t& minute, int32_t& second) const {
    const DateTimeFields fields = cachedGmTime(getSeconds());
    hour = fields.hour;
    minute = fields.minute;
    second = fields.second;
}

DateTimeFields DateTime::getFields() const {
    DateTimeFields fields = cachedGmTime(getSeconds());
    fields.rule = getTimeZoneRule();
    fields.rule.isSet = false;
    return fields;
}

TimeZoneRule DateTime::getTimeZoneRule() const { return ownRule_.isSet ? ownRule_ : localTimeZoneRule(); }

void DateTime::setFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                         const TimeZoneRule& rule, bool daylightCorrection) {
    applyFields(year, month, day, hour, minute, second, rule, daylightCorrection);
}

bool DateTime::applyFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                           const TimeZoneRule& rule, bool daylightCorrection) {
    const int32_t t = heldUtcFieldsToSeconds(year, month, day, hour, minute, second);
    // A negative result refuses the fields: the value and the own rule stay unchanged.
    if (t < 0) return false;
    ownRule_ = rule;
    if (!rule.isSet) {
        setSeconds(t);
        return true;
    }
    // The value is stored before the daylight check, because that check asks about *this. Example:
    // local 14:05 in summer, with standard and daylight offsets of 3600, first stores 13:05 UTC,
    // then 12:05 UTC.
    int64_t value = static_cast<int64_t>(t) - rule.standardOffset;
    storeInstant(value);
    if (daylightCorrection) {
        const int32_t state = rule.getDaylightState(*this);
        if (state == TimeZoneRule::kDaylight || state == TimeZoneRule::kNearEnd) {
            storeInstant(value - rule.daylightOffset);
        }
    }
    return true;
}

std::string DateTime::toLocalString(bool compact, bool withZone) const {
    DateTimeFields fields = getFields();
    fields.toLocal();
    std::string text = fields.dateText(compact) + "T" + fields.timeText(compact);
    if (withZone) text += fields.rule.offsetText(*this, compact);
    return text;
}

std::string DateTime::toUtcString(bool compact) const {
    const DateTimeFields fields = getFields();
    return fields.dateText(compact) + "T" + fields.timeText(compact) + "Z";
}

DateTime& DateTime::operator+=(const TimeSpan& span) {
    // The sum is taken in 64 bits, so a large span clamps instead of wrapping.
    storeInstant(static_cast<int64_t>(getSeconds()) + span.getSeconds());
    return *this;
}

void DateTime::roundDown(const TimeSpan& span) { roundDown(span, localTimeZoneRule()); }

void DateTime::roundDown(const TimeSpan& span, const TimeZoneRule& rule) {
    const int64_t p = span.getSeconds();
    if (p <= 1) return;
    // A week is rounded to local midnight first, then stepped back by the weekday in whole days.
    // The weekday comes from the own or local rule, with 0 for Monday.
    if (p == 604800) {
        roundDown(TimeSpan(86400), rule);
        DateTimeFields local = getFields();
        local.toLocal();
        if (local.weekday > 0) storeInstant(static_cast<int64_t>(getSeconds()) - local.weekday * 86400LL);
        return;
    }
    const bool wasDaylight = rule.isDaylightSaving(*this);
    const int64_t g = rule.getOffsetAt(*this);
    const int64_t x = static_cast<int64_t>(getSeconds()) + g;
    // This truncates the local seconds x. Example: span 3600, offset 7200 and 12:34:56 UTC give x
    // at 14:34:56, which rounds to 14:00:00 local and is stored as 12:00:00 UTC.
    storeInstant(x - x % p - g);
    // When the result lies across a clock change, the offset there differs by the daylight offset,
    // so the local time shown would miss the boundary by that much. This step undoes it.
    if (rule.isDaylightSaving(*this) != wasDaylight) {
        const int64_t seconds = getSeconds();
        storeInstant(wasDaylight ? seconds + rule.daylightOffset : seconds - rule.daylightOffset);
    }
}

DateTime operator+(const DateTime& instant, const TimeSpan& span) {
    DateTime result(instant);
    result += span;
    return result;
}

DateTime operator-(const DateTime& instant, const TimeSpan& span) {
    DateTime result(instant);
    // The span is negated in 64 bits, since negating the lowest int32 would overflow.
    result += TimeSpan(clampToInt32(-static_cast<int64_t>(span.getSeconds())));
    return result;
}

TimeSpan operator-(const DateTime& a, const DateTime& b) { return TimeSpan(a.getSeconds() - b.getSeconds()); }

}  // namespace Ulmaro
