#pragma once

#include <cstdint>
#include <string>

#include "common/TimeZoneRule.h"
#include "common/TransitionRule.h"

namespace UlmaroCorelib {

// Runs once per process before any zone is used: ULMARO_TZ, when set, becomes
// the shared local zone; otherwise the C library reads its zone.
void timeZoneSetup();
// Forgets the shared zone and the set-up, so that a test can change the zone.
void resetTimeZoneStateForTests();

// A zone of the core library: a standard offset, a daylight offset and two
// yearly changes, in milliseconds. A value owned by one thread; the shared
// local zone behind getLocal is safe from several threads.
class TimeZone {
public:
    // Classes of getDaylightState.
    static constexpr int32_t kInvalid = 0;
    static constexpr int32_t kDaylight = Ulmaro::TimeZoneRule::kDaylight;
    static constexpr int32_t kStandard = Ulmaro::TimeZoneRule::kStandard;
    static constexpr int32_t kNearStart = Ulmaro::TimeZoneRule::kNearStart;
    static constexpr int32_t kNearEnd = Ulmaro::TimeZoneRule::kNearEnd;

    TimeZone();
    // A rule text "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", an offset "+0100" or
    // a number of minutes (milliseconds above 1,000,000).
    explicit TimeZone(const std::string& text);
    TimeZone(const TimeZone&) = default;
    TimeZone& operator=(const TimeZone&) = default;
    virtual ~TimeZone() = default;

    void clear();
    void assign(const TimeZone& other) { *this = other; }
    // Offsets within 12 hours, and daylight changes that are valid and lie 2 to
    // 10 months apart.
    bool isValid() const;

    // The shared local zone: ULMARO_TZ's, or a probe at most an hour old.
    static TimeZone getLocal();
    // The C library's zone over the current local year.
    static TimeZone probe();
    static int64_t parseOffset(const std::string& text);

    void parse(const std::string& text);
    // The reference zone is that of the reference time: a number of minutes
    // takes its daylight offset and changes.
    void setFromText(const std::string& text, const TimeZone& referenceZone);
    void setFromOffsetText(const std::string& text);
    // Minutes (milliseconds above 1,000,000) in force in the reference zone.
    void setFromMinutes(int64_t value, const TimeZone& referenceZone);

    // UTC instants (milliseconds from 1900) of the year's changes; 0 without
    // daylight time or for an invalid zone.
    uint64_t getDaylightStart(int64_t year) const;
    uint64_t getDaylightEnd(int64_t year) const;
    bool isDaylightSaving(uint64_t instant) const;
    // Classifies an instant computed from local fields read as standard time.
    int32_t getDaylightState(uint64_t instant) const;

    bool isSet() const { return set_; }
    int64_t getStandardOffset() const { return standardOffset_; }
    int64_t getDaylightOffset() const { return daylightOffset_; }
    const Ulmaro::TransitionRule& getStart() const { return start_; }
    const Ulmaro::TransitionRule& getEnd() const { return end_; }

private:
    int64_t changeInstant(int64_t year, const Ulmaro::TransitionRule& change) const;

    bool set_ = false;
    int64_t standardOffset_ = 0;
    int64_t daylightOffset_ = 0;
    Ulmaro::TransitionRule start_;  // hour in local standard time
    Ulmaro::TransitionRule end_;    // hour in local daylight time
};

}  // namespace UlmaroCorelib
