/*
 * Evaluates a yearly zone rule: the UTC instants of a year's daylight start and end, whether
 * daylight time is in force at an instant, the offset then, and the class of an instant near a
 * change. Change instants come from TransitionRule::dayOfMonth and utcFieldsToSeconds64. parseZone
 * reads a whole rule text, or else an offset that setTotalOffset fits onto a copy of the local
 * rule.
 */
#include "common/TimeZoneRule.h"

#include <algorithm>

#include "common/StringUtils.h"
#include "common/TimeFunctions.h"

namespace Ulmaro {

namespace {

int32_t utcYear(int64_t seconds) {
    // 1970 when the C library cannot convert, as for new fields.
    Platform::CalendarTime utc;
    return cachedUtcCalendar(clampToInt32(std::max<int64_t>(seconds, 0)), utc) ? utc.year : 1970;
}

int64_t absolute(int64_t value) { return value < 0 ? -value : value; }

}  // namespace

void TimeZoneRule::parse(const std::string& text) {
    // Reads the pieces in order. For example, "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)" gives offsets
    // of 3600 and 3600 and changes in March and October. The parse of each change keeps earlier
    // values for the letters its text lacks.
    std::string rest = text;
    standardOffset = parseUtcOffset(splitFirst(rest, ' '));
    splitFirst(rest, '(');
    daylightOffset = parseUtcOffset(splitFirst(rest, ' '));
    start.parse(splitFirst(rest, '-'));
    end.parse(splitFirst(rest, ')'));
    // A daylight part that is not two valid changes is dropped whole, so no half-set rule remains.
    // The flag is set even then.
    if (!start.isValid() || !end.isValid()) {
        daylightOffset = 0;
        start = TransitionRule();
        end = TransitionRule();
    }
    isSet = true;
}

std::string TimeZoneRule::toString() const {
    std::string text = utcOffsetText(standardOffset);
    if (daylightOffset != 0) {
        text += " (" + utcOffsetText(daylightOffset) + " " + start.toString() + "-" + end.toString() + ")";
    }
    return text;
}

int64_t TimeZoneRule::changeInstant(const TransitionRule& change, int32_t year) const {
    const int32_t month = std::clamp(change.month, 1, 12);
    const int64_t firstOfMonth = utcFieldsToSeconds64(year, month, 1, 0, 0, 0);
    // 1970-01-01 was a Thursday (3, counted from Monday).
    const auto firstWeekday = static_cast<int32_t>(((firstOfMonth / 86400 + 3) % 7 + 7) % 7);
    const int32_t day = change.dayOfMonth(firstWeekday, daysInMonth(month, year));
    // The change hour is in local standard time, so the standard offset is taken off. For example,
    // 02:00 at +01:00 is 01:00 UTC.
    return utcFieldsToSeconds64(year, month, day, std::clamp(change.hour, 0, 23), 0, 0) - standardOffset;
}

int64_t TimeZoneRule::getDaylightStart(int32_t year) const {
    if (standardOffset == 0 && daylightOffset == 0) return 0;
    return changeInstant(start, year);
}

int64_t TimeZoneRule::getDaylightEnd(int32_t year) const {
    if (standardOffset == 0 && daylightOffset == 0) return 0;
    // The end hour is in local daylight time, so the daylight offset comes off as well.
    return changeInstant(end, year) - daylightOffset;
}

bool TimeZoneRule::isDaylightSavingAt(int64_t t) const {
    if (start.month == 0 || end.month == 0 || daylightOffset == 0) return false;
    const int32_t year = utcYear(t);
    const int64_t s = getDaylightStart(year);
    const int64_t e = getDaylightEnd(year);
    if (s == e) return false;
    // When s lies after e, daylight time spans the new year, and it is in force outside the
    // interval from e to s.
    if (s < e) return s <= t && t < e;
    return t >= s || t < e;
}

bool TimeZoneRule::isDaylightSaving(const TimeBase& instant) const { return isDaylightSavingAt(instant.getSeconds()); }

int32_t TimeZoneRule::getOffsetAt(const TimeBase& instant) const { return offsetAtSeconds(instant.getSeconds()); }

int32_t TimeZoneRule::offsetAtSeconds(int64_t seconds) const {
    if (standardOffset == 0 && daylightOffset == 0) return 0;
    const int64_t offset = static_cast<int64_t>(standardOffset) + (isDaylightSavingAt(seconds) ? daylightOffset : 0);
    return clampToInt32(offset);
}

std::string TimeZoneRule::offsetText(const TimeBase& instant, bool compact) const {
    return utcOffsetText(getOffsetAt(instant), compact);
}

int32_t TimeZoneRule::getDaylightState(const TimeBase& instant) const {
    if (start.month == 0 || end.month == 0) return kStandard;
    const int64_t t = instant.getSeconds();
    const int32_t year = std::min(utcYear(t), 2037);
    return classifyDaylight(t, getDaylightStart(year), getDaylightEnd(year), daylightOffset);
}

int32_t TimeZoneRule::classifyDaylight(int64_t t, int64_t s, int64_t e, int64_t d) {
    if (s == e) return kStandard;
    if (s < e) {
        if (t + d < s) return kStandard;
        // With s = 100, e = 500 and d = 10, t up to 89 is standard, 90 to 99 is near the start,
        // 100 to 509 is daylight, and 510 on is standard.
        if (s <= t && t - d < e) return kDaylight;
        if (t - d >= e) return kStandard;
    } else {
        if (t >= s) return kDaylight;
        if (t + d < e) return kDaylight;
        if (t - d > e && t + d < s) return kStandard;
    }
    // Between the bands the nearer change decides, and an equal distance gives kNearEnd.
    return absolute(t - s) < absolute(t - e) ? kNearStart : kNearEnd;
}

std::optional<int32_t> TimeZoneRule::parseZone(const std::string& text, const TimeBase& reference,
                                               const TimeZoneRule& local) {
    // A whole rule text states no single offset. "+02:00" and "+0200" take the next branch, while
    // "+120" is too short for it and is read as 120 minutes.
    if (wildcardMatch("???:?? (???:?? *M*W*D*H-*M*W*D*H)", text)) {
        parse(text);
        return std::nullopt;
    }
    if (wildcardMatch("+????*", text) || wildcardMatch("-????*", text)) {
        return setFromOffsetText(text, reference, local);
    }
    return setFromMinutesText(text, reference, local);
}

int32_t TimeZoneRule::setFromOffsetText(const std::string& text, const TimeBase& reference,
                                        const TimeZoneRule& local) {
    return setTotalOffset(parseUtcOffset(text), reference, local);
}

int32_t TimeZoneRule::setFromMinutesText(const std::string& text, const TimeBase& reference,
                                         const TimeZoneRule& local) {
    return setTotalOffset(static_cast<int64_t>(decimalToInt32(text)) * 60, reference, local);
}

// The stated offset is the one in force at the instant the text names. When
// the local zone has that offset there, the rule is the local rule itself;
// otherwise it keeps the local daylight changes around the stated offset.
int32_t TimeZoneRule::setTotalOffset(int64_t offset, const TimeBase& reference, const TimeZoneRule& local) {
    const int64_t referenceSeconds = reference.getSeconds();
    *this = local;
    isSet = true;
    const int32_t stated = clampToInt32(offset);
    // The reference is read as UTC, so taking the offset off gives the instant the text names,
    // held at 0 or later. If the local rule already gives the stated offset there, the copy stays
    // as it is.
    if (offsetAtSeconds(clampToInt32(std::max<int64_t>(referenceSeconds - offset, 0))) == stated) return stated;
    standardOffset = stated;
    // Otherwise the standard offset is fitted so that the stated offset holds at the reference.
    // For example, +05:00 during local daylight time of +01:00 gives a standard offset of +04:00.
    if (isDaylightSavingAt(referenceSeconds)) standardOffset = clampToInt32(offset - daylightOffset);
    return stated;
}

}  // namespace Ulmaro
