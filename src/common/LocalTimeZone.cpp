#include "common/LocalTimeZone.h"

#include <atomic>
#include <string>

#include "common/StringUtils.h"
#include "common/TimeFunctions.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

struct ZoneState {
    Platform::Mutex mutex;  // guards the rules and when the system's was probed
    std::atomic<bool> setUp{false};
    bool hasConfiguredRule GUARDED_BY(mutex) = false;
    TimeZoneRule configuredRule GUARDED_BY(mutex);
    bool probed GUARDED_BY(mutex) = false;
    TimeZoneRule probedRule GUARDED_BY(mutex);
    int64_t lastProbe GUARDED_BY(mutex) = 0;
};

ZoneState& zoneState() {
    static ZoneState* state = new ZoneState;  // never destroyed: threads may format times at exit
    return *state;
}

void setUpLocked(ZoneState& state) REQUIRES(state.mutex) {
    if (state.setUp.load(std::memory_order_relaxed)) return;
    std::string text;
    if (getEnv("ULMARO_TZ", text) && !text.empty()) {
        state.configuredRule = TimeZoneRule();
        state.configuredRule.parse(text);
        state.hasConfiguredRule = true;
    } else {
        Platform::reloadLocalTimeZone();
    }
    state.setUp.store(true, std::memory_order_release);
}

// The change fields of the local time just before a change: the change
// happens at the next full hour, which may be midnight of the next day.
TransitionRule changeFields(const Platform::CalendarTime& before) {
    TransitionRule change;
    int32_t month = before.month;
    int32_t day = before.day;
    change.weekday = before.weekday;
    change.hour = before.hour + 1;
    if (change.hour >= 24) {
        change.hour = 0;
        change.weekday = (change.weekday + 1) % 7;
        if (++day > daysInMonth(month, before.year)) {
            day = 1;
            month = month % 12 + 1;
        }
    }
    change.month = month;
    change.week = (day - 1) / 7 + 1;
    if (change.week == 4) change.week = 5;
    return change;
}

}  // namespace

void setUpTimeZone() {
    ZoneState& state = zoneState();
    if (state.setUp.load(std::memory_order_acquire)) return;
    Platform::MutexLock lock(state.mutex);
    setUpLocked(state);
}

TimeZoneRule localTimeZoneRule() {
    ZoneState& state = zoneState();
    Platform::MutexLock lock(state.mutex);
    setUpLocked(state);
    if (state.hasConfiguredRule) return state.configuredRule;
    const int64_t now = Platform::currentClock().realtimeSeconds();
    if (state.probed && now - state.lastProbe < 3600) return state.probedRule;
    state.probedRule = probeTimeZoneRule(now);
    state.probed = true;
    state.lastProbe = now - ((now % 3600) + 3600) % 3600;
    return state.probedRule;
}

TimeZoneRule probeTimeZoneRule(int64_t now, int32_t yearsAhead) {
    // The C library does not notice a changed TZ or zone file by itself.
    Platform::reloadLocalTimeZone();
    TimeZoneRule rule;
    rule.isSet = true;
    Platform::CalendarTime today;
    if (!Platform::localCalendarTime(now, today)) return rule;

    Platform::CalendarTime bound;
    bound.year = today.year + yearsAhead;
    int64_t first = 0;
    int64_t last = 0;
    if (!Platform::localCalendarToSeconds(bound, first)) return rule;
    bound.month = 12;
    bound.day = 31;
    bound.hour = 23;
    if (!Platform::localCalendarToSeconds(bound, last)) return rule;

    Platform::CalendarTime previous;
    if (!Platform::localCalendarTime(first, previous)) return rule;
    // A change is read from the change of the offset, not of the hour: a clock
    // going back to midnight or by half an hour is still seen right.
    int32_t standardOffset = previous.utcOffset;
    bool startSeen = false;
    for (int64_t t = first + 3600; t < last; t += 3600) {
        Platform::CalendarTime current;
        if (!Platform::localCalendarTime(t, current)) break;
        const int64_t step = static_cast<int64_t>(current.utcOffset) - previous.utcOffset;
        if (step != 0) {
            if (step > 0) {
                rule.daylightOffset = clampToInt32(step);
                rule.start = changeFields(previous);
                standardOffset = previous.utcOffset;
                startSeen = true;
            } else {
                rule.daylightOffset = clampToInt32(-step);
                rule.end = changeFields(previous);
                if (!startSeen) standardOffset = current.utcOffset;
            }
            if (previous.month >= 10) break;
            t += 90 * 86400;
        }
        previous = current;
    }
    rule.standardOffset = standardOffset;
    return rule;
}

void resetZoneStateForTests() {
    ZoneState& state = zoneState();
    Platform::MutexLock lock(state.mutex);
    state.setUp.store(false);
    state.hasConfiguredRule = false;
    state.configuredRule = TimeZoneRule();
    state.probed = false;
    state.probedRule = TimeZoneRule();
    state.lastProbe = 0;
}

}  // namespace Ulmaro
