/*
 * Implements core-library time zones in milliseconds: parsing rule, offset and minute texts, the
 * yearly daylight-change instants, and classifying instants against them. One process-wide
 * ZoneState holds the shared local zone. timeZoneSetup fills it once from ULMARO_TZ, and getLocal
 * otherwise refreshes it from a probe of the C library at most every hour. Every constructor runs
 * the set-up first, so any zone use triggers it.
 */
#include "corelib/TimeZone.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/LocalTimeZone.h"
#include "common/StringUtils.h"
#include "corelib/Calendar.h"
#include "corelib/GlobMatch.h"
#include "corelib/TextHelpers.h"
#include "corelib/TickTimer.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"
#include "platform/MutexLock.h"
#include "platform/RecursiveMutex.h"

namespace UlmaroCorelib {

namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kProbeLifetime = kHour;

// setUp is atomic so that a finished set-up can be seen without taking the mutex.
struct ZoneState {
    // Recursive: the ULMARO_TZ zone is built during the set-up and runs it again.
    Ulmaro::Platform::RecursiveMutex mutex;  // guards everything below
    std::atomic<bool> setUp{false};
    bool fromEnvironment GUARDED_BY(mutex) = false;
    bool probed GUARDED_BY(mutex) = false;
    uint64_t lastProbe GUARDED_BY(mutex) = 0;
    std::optional<TimeZone> zone GUARDED_BY(mutex);
};

ZoneState& zoneState() {
    static ZoneState* state = new ZoneState;  // never destroyed: threads may read zones at exit
    return *state;
}

// The UTC year of an instant, from its day number; instants below 0 are read as day 0.
int64_t utcYear(int64_t instant) {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    dateOfDayNumber(std::max<int64_t>(instant, 0) / kMillisecondsPerDay, year, month, day);
    return year;
}

}  // namespace

void timeZoneSetup() {
    ZoneState& state = zoneState();
    // Double-checked: the fast path skips the mutex, and the second test under the mutex stops a
    // thread that lost the race.
    if (state.setUp.load(std::memory_order_acquire)) return;
    Ulmaro::Platform::MutexLock hold(state.mutex);
    if (state.setUp.load(std::memory_order_relaxed)) return;
    // The flag first: the zone built below runs the set-up again.
    state.setUp.store(true, std::memory_order_release);
    std::string text;
    // An unset or empty variable falls back to the C library's zone, which getLocal then probes.
    if (Ulmaro::getEnv("ULMARO_TZ", text) && !text.empty()) {
        state.zone = TimeZone(text);
        state.fromEnvironment = true;
    } else {
        Ulmaro::Platform::reloadLocalTimeZone();
    }
}

void resetTimeZoneStateForTests() {
    ZoneState& state = zoneState();
    Ulmaro::Platform::MutexLock hold(state.mutex);
    state.setUp.store(false);
    state.fromEnvironment = false;
    state.probed = false;
    state.lastProbe = 0;
    state.zone.reset();
}

TimeZone::TimeZone() { timeZoneSetup(); }

TimeZone::TimeZone(const std::string& text) {
    timeZoneSetup();
    // Not the local zone: this may run inside the set-up.
    setFromText(text, TimeZone());
}

void TimeZone::clear() {
    set_ = false;
    standardOffset_ = 0;
    daylightOffset_ = 0;
    start_ = Ulmaro::TransitionRule();
    end_ = Ulmaro::TransitionRule();
}

bool TimeZone::isValid() const {
    // 12 hours is 43,200,000 ms either way; for daylight, changes in months 3 and 10 lie 7 apart
    // and pass.
    if (standardOffset_ < -12 * kHour || standardOffset_ > 12 * kHour) return false;
    if (daylightOffset_ == 0) return true;
    if (!start_.isValid() || !end_.isValid()) return false;
    const int32_t apart = std::abs(start_.month - end_.month);
    return apart >= 2 && apart <= 10;
}

TimeZone TimeZone::getLocal() {
    timeZoneSetup();
    ZoneState& state = zoneState();
    Ulmaro::Platform::MutexLock hold(state.mutex);
    // A zone taken from ULMARO_TZ is never re-probed. Another thread that sees setUp early blocks
    // on this mutex until the set-up thread has stored the zone.
    if (state.fromEnvironment && state.zone) return *state.zone;
    TickTimer timer;
    const uint64_t now = timer.ticks();
    // Both ticks come from the monotonic clock, so the unsigned difference cannot go negative; a
    // probe 3,600,000 ms old is still reused, and one more millisecond forces a new probe.
    if (state.probed && state.zone && TickTimer::toMilliseconds(now - state.lastProbe) <= kProbeLifetime) {
        return *state.zone;
    }
    state.lastProbe = now;
    state.zone = probe();
    state.probed = true;
    return *state.zone;
}

TimeZone TimeZone::probe() {
    // The scan of the common library, over this year: offsets follow the
    // change of the UTC offset, and a change at 24:00 moves to the next day.
    const Ulmaro::TimeZoneRule rule =
        Ulmaro::probeTimeZoneRule(Ulmaro::Platform::currentClock().realtimeSeconds(), 0);
    TimeZone zone;
    zone.standardOffset_ = static_cast<int64_t>(rule.standardOffset) * 1000;
    zone.daylightOffset_ = static_cast<int64_t>(rule.daylightOffset) * 1000;
    zone.start_ = rule.start;
    zone.end_ = rule.end;
    zone.set_ = true;
    return zone;
}

// The sign is read from the first character, and the digits are read with textToUInt64. For
// example, "+05:30" gives 5·3,600,000 + 30·60,000 = 19,800,000 and "-0130" gives -5,400,000. Any
// other shape gives 0.
int64_t TimeZone::parseOffset(const std::string& text) {
    uint64_t hours = 0;
    uint64_t minutes = 0;
    if (globMatch(text, "+??:??") || globMatch(text, "-??:??")) {
        hours = textToUInt64(text.substr(1, 2));
        minutes = textToUInt64(text.substr(4, 2));
    } else if (globMatch(text, "+????") || globMatch(text, "-????")) {
        hours = textToUInt64(text.substr(1, 2));
        minutes = textToUInt64(text.substr(3, 2));
    } else {
        return 0;
    }
    const int64_t value = static_cast<int64_t>(hours * 3600000 + minutes * 60000);
    return text[0] == '-' ? -value : value;
}

// Traces "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)": the first token is the standard offset, the text up
// to "(" is dropped, then come the daylight offset, the start rule before "-" and the end rule
// before ")". If either rule is invalid, the zone keeps no daylight time.
void TimeZone::parse(const std::string& text) {
    std::string rest = text;
    standardOffset_ = parseOffset(takeToken(rest, ' '));
    takeToken(rest, '(');
    daylightOffset_ = parseOffset(takeToken(rest, ' '));
    start_ = Ulmaro::TransitionRule();
    end_ = Ulmaro::TransitionRule();
    start_.parse(takeToken(rest, '-'));
    end_.parse(takeToken(rest, ')'));
    if (!start_.isValid() || !end_.isValid()) {
        daylightOffset_ = 0;
        start_ = Ulmaro::TransitionRule();
        end_ = Ulmaro::TransitionRule();
    }
    set_ = true;
}

void TimeZone::setFromText(const std::string& text, const TimeZone& referenceZone) {
    if (globMatch(text, "???:?? (???:?? *M*W*D*H-*M*W*D*H)")) {
        parse(text);
    } else if (globMatch(text, "+????*") || globMatch(text, "-????*")) {
        setFromOffsetText(text);
    } else {
        // Text of neither shape is read as a number; text with no leading digits gives 0.
        setFromMinutes(textToInt64(text), referenceZone);
    }
}

void TimeZone::setFromOffsetText(const std::string& text) {
    clear();
    standardOffset_ = parseOffset(text);
    set_ = true;
}

void TimeZone::setFromMinutes(int64_t value, const TimeZone& referenceZone) {
    // Values within ±1,000,000 are minutes. For example, 120 becomes 7,200,000 ms; with a
    // reference daylight offset of 3,600,000, the standard offset is 3,600,000.
    const int64_t milliseconds = (value >= -1000000 && value <= 1000000) ? value * 60000 : value;
    daylightOffset_ = referenceZone.daylightOffset_;
    start_ = referenceZone.start_;
    end_ = referenceZone.end_;
    standardOffset_ = milliseconds - daylightOffset_;
    set_ = true;
}

int64_t TimeZone::changeInstant(int64_t year, const Ulmaro::TransitionRule& change) const {
    const int64_t month = std::clamp<int64_t>(change.month, 1, 12);
    // The weekday of the month's first day and the month's length let the rule choose its day.
    const auto firstWeekday = static_cast<int32_t>((dayNumber(year, month, 1) + 6) % 7);
    const int32_t day = change.dayOfMonth(firstWeekday, static_cast<int32_t>(monthLength(year, month)));
    // The local standard hour minus the standard offset gives UTC. With +1 h and a change at 2H,
    // the change falls at 01:00 UTC that day.
    return (dayNumber(year, month, day) * 24 + change.hour) * kHour - standardOffset_;
}

uint64_t TimeZone::getDaylightStart(int64_t year) const {
    if (daylightOffset_ == 0 || !isValid()) return 0;
    return static_cast<uint64_t>(changeInstant(year, start_));
}

uint64_t TimeZone::getDaylightEnd(int64_t year) const {
    if (daylightOffset_ == 0 || !isValid()) return 0;
    // The end hour is in daylight time, so the daylight offset comes off as well: +1 h, +1 h and
    // 3H give 01:00 UTC.
    return static_cast<uint64_t>(changeInstant(year, end_) - daylightOffset_);
}

bool TimeZone::isDaylightSaving(uint64_t instant) const {
    if (start_.month == 0 || end_.month == 0 || daylightOffset_ == 0 || !isValid()) return false;
    const int64_t t = static_cast<int64_t>(instant);
    const int64_t year = utcYear(t);
    const int64_t s = static_cast<int64_t>(getDaylightStart(year));
    const int64_t e = static_cast<int64_t>(getDaylightEnd(year));
    if (s == e) return false;
    // A start before the end means daylight time lies inside the year. Otherwise it spans the new
    // year, and only the stretch from end to start is standard time.
    if (s < e) return s <= t && t < e;
    return t >= s || t < e;
}

int32_t TimeZone::getDaylightState(uint64_t instant) const {
    if (!isValid()) return kInvalid;
    if (start_.month == 0 || end_.month == 0) return kStandard;
    const int64_t t = static_cast<int64_t>(instant);
    const int64_t year = utcYear(t);
    return Ulmaro::TimeZoneRule::classifyDaylight(t, static_cast<int64_t>(getDaylightStart(year)),
                                                  static_cast<int64_t>(getDaylightEnd(year)), daylightOffset_);
}

}  // namespace UlmaroCorelib
