/*
 * Calendar fields of an instant and the arithmetic that keeps them in range. setFrom splits a
 * millisecond count into fields, and borrow and carry move out-of-range values between fields.
 * normalize runs both and sets the weekday, and toMilliseconds turns the fields back into a UTC
 * count, normalising a copy first when needed.
 */
#include "corelib/DateTimeDetails.h"

#include "corelib/Calendar.h"

namespace UlmaroCorelib {

void DateTimeDetails::resetToStart() {
    year = 1900;
    month = 1;
    day = 1;
    hour = 0;
    minute = 0;
    second = 0;
    millisecond = 0;
    weekday = 0;
    normalised = true;
}

void DateTimeDetails::setFrom(uint64_t count, TimeZone valueZone) {
    resetToStart();
    local = false;
    zone = TimeZone();
    if (valueZone.isValid()) zone = valueZone;
    // A zero count keeps the start fields, 1900-01-01 00:00.
    if (count == 0) return;
    const int64_t number = static_cast<int64_t>(count / kMillisecondsPerDay);
    const int64_t rest = static_cast<int64_t>(count % kMillisecondsPerDay);
    dateOfDayNumber(number, year, month, day);
    hour = rest / 3600000;
    minute = rest % 3600000 / 60000;
    second = rest % 60000 / 1000;
    millisecond = rest % 1000;
    // Day 1 is a Monday: (1 + 6) % 7 = 0.
    weekday = ((number + 6) % 7 + 7) % 7;
}

void DateTimeDetails::borrow() {
    auto lend = [](int64_t& small, int64_t& large, int64_t size) {
        if (small >= 0) return;
        // Rounds the deficit up to whole units: a millisecond of -1500 takes 2 seconds and becomes
        // 500.
        const int64_t steps = (-small + size - 1) / size;
        small += steps * size;
        large -= steps;
    };
    lend(millisecond, second, 1000);
    lend(second, minute, 60);
    lend(minute, hour, 60);
    lend(hour, day, 24);
    if (month <= 0) {
        // Month 0 becomes 12 of the year before; month -12 takes two years and becomes 12.
        const int64_t steps = (-month) / 12 + 1;
        month += steps * 12;
        year -= steps;
    }
    // Days are borrowed only while the year is 1900 or later, so an earlier year stops here and
    // normalize then resets it.
    while (year >= 1900 && day <= 0) {
        if (--month == 0) {
            month = 12;
            --year;
        }
        day += monthLength(year, month);
    }
}

void DateTimeDetails::carry() {
    auto lift = [](int64_t& small, int64_t& large, int64_t size) {
        if (small < size) return;
        large += small / size;
        small %= size;
    };
    lift(millisecond, second, 1000);
    lift(second, minute, 60);
    lift(minute, hour, 60);
    lift(hour, day, 24);
    // Months first: the day loop needs a real month's length.
    if (month > 12) {
        // Month 13 becomes 1 of the next year; month 25 adds two years.
        year += (month - 1) / 12;
        month = (month - 1) % 12 + 1;
    }
    while (day > monthLength(year, month)) {
        day -= monthLength(year, month);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
}

void DateTimeDetails::normalize() {
    if (normalised) return;
    borrow();
    if (year >= 1900) {
        carry();
        weekday = (dayNumber(year, month, day) + 6) % 7;
    } else {
        resetToStart();
    }
    normalised = true;
}

uint64_t DateTimeDetails::toMilliseconds() const {
    if (!normalised) {
        // A copy is normalised so that this object keeps its fields and the method stays const.
        DateTimeDetails copy(*this);
        copy.normalize();
        return copy.toMilliseconds();
    }
    int64_t t = (((dayNumber(year, month, day) * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    if (local) {
        // For local fields the standard offset is removed first. The daylight state is then read
        // at that instant, and in the daylight and near-end states the daylight offset is removed
        // too.
        const TimeZone z = zone.isSet() ? zone : TimeZone::getLocal();
        t -= z.getStandardOffset();
        const int32_t state = z.getDaylightState(static_cast<uint64_t>(t));
        if (state == TimeZone::kDaylight || state == TimeZone::kNearEnd) t -= z.getDaylightOffset();
    }
    return static_cast<uint64_t>(t);
}

}  // namespace UlmaroCorelib
