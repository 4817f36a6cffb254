/*
 * Checks the core calendar arithmetic, date-time fields and time zones. Times are milliseconds
 * counted from day 0, the day before day 1 at (1900, 1, 1), and instant() builds such a count from
 * UTC fields. FakeClock fixes the wall clock and tick counter. ScopedTimeZone sets a system or
 * configured zone, and a ResetCoreZone made after it makes getLocal look at that zone afresh.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corelib/Calendar.h"
#include "corelib/DateTime.h"
#include "corelib/DateTimeDetails.h"
#include "corelib/TickTimer.h"
#include "corelib/TimeZone.h"
#include "platform/LocalTime.h"
#include "support/FakeClock.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTimeZone.h"

using namespace UlmaroCorelib;
using UlmaroTest::ScopedEnvironment;

namespace {

constexpr int64_t kHour = 3600000;
// The standard offset comes first, then in parentheses the daylight offset and its start and end
// as month M, week W, weekday D and hour H, where weekday 6 is Sunday. The start hour is in
// standard time and the end hour in daylight time, so 2H and 3H both fall at 01:00 UTC.
const char* const kBerlinRule = "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)";

uint64_t instant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute = 0) {
    // Example: instant(1900, 1, 1, 0) is 1 × 24 × 60 × 60000 = 86400000, one day after zero.
    return static_cast<uint64_t>(((dayNumber(year, month, day) * 24 + hour) * 60 + minute) * 60000);
}

// Forgets the core library's shared zone for its lifetime, so that a test
// sees the zone it sets up (after a ScopedTimeZone).
class ResetCoreZone {
public:
    ResetCoreZone() { resetTimeZoneStateForTests(); }
    ~ResetCoreZone() { resetTimeZoneStateForTests(); }
    ResetCoreZone(const ResetCoreZone&) = delete;
    ResetCoreZone& operator=(const ResetCoreZone&) = delete;
};

}  // namespace

TEST(CoreCalendar, DayNumbersAndSeconds) {
    const struct {
        int64_t year, month, day, number;
    } cases[] = {
        {1900, 1, 1, 1}, {1900, 3, 1, 60}, {2000, 2, 29, 36584}, {1970, 1, 1, 25568}, {2000, 3, 1, 36585},
    };
    // Day 60 for (1900, 3, 1) is 31 January days plus 28 February days plus one, so 1900 has no
    // leap day. In 2000, February 29 and March 1 are the consecutive days 36584 and 36585.
    for (const auto& c : cases) {
        EXPECT_EQ(dayNumber(c.year, c.month, c.day), c.number) << c.year << "-" << c.month << "-" << c.day;
        int64_t year = 0;
        int64_t month = 0;
        int64_t day = 0;
        dateOfDayNumber(c.number, year, month, day);
        EXPECT_EQ(year * 10000 + month * 100 + day, c.year * 10000 + c.month * 100 + c.day);
    }
    EXPECT_EQ(tmToSeconds(1970, 1, 1, 0, 0, 0), 0);
    // tmToSeconds counts Unix seconds: (2000, 3, 1) is 36585 − 25568 = 11017 days after 1970.
    // 11017 × 86400 = 951868800, and adding 1:02:03, or 3723 seconds, gives 951872523.
    EXPECT_EQ(tmToSeconds(2000, 3, 1, 1, 2, 3), 951872523);
    EXPECT_EQ(tmToSeconds(1969, 12, 31, 0, 0, 0), -1);
    EXPECT_FALSE(isLeapYear(1900));
    EXPECT_TRUE(isLeapYear(2000));
    EXPECT_EQ(monthLength(2023, 2), 28);
}

TEST(CoreCalendar, NowAndTicksFollowTheClock) {
    UlmaroTest::FakeClock clock(1700000000000LL, 5000);
    // 2209075200000 is 25568, the day number of (1970, 1, 1), times 86400000; it moves the fake
    // Unix clock onto the library's count.
    EXPECT_EQ(nowMilliseconds(), 1700000000000ULL + 2209075200000ULL);
    TickTimer timer;
    EXPECT_EQ(timer.ticks(), 5000u);
    clock.advance(250);
    EXPECT_EQ(timer.ticks(), 5250u);
    EXPECT_EQ(TickTimer::toMilliseconds(250), 250u);

    // 2023-11-14 22:13:20 UTC, a Tuesday.
    const DateTimeDetails details = DateTime(nowMilliseconds(), TimeZone()).toDetails();
    EXPECT_EQ(details.year * 10000 + details.month * 100 + details.day, 20231114);
    EXPECT_EQ(details.hour * 10000 + details.minute * 100 + details.second, 221320);
    EXPECT_EQ(details.weekday, 1);
}

TEST(CoreDateTime, TheFirstDayAndZeroGiveTheSameFields) {
    // Zero lies in day 0, before the first day, yet gives the same UTC fields as the start of day
    // 1.
    for (uint64_t count : {86400000ULL, 0ULL}) {
        const DateTimeDetails details = DateTime(count, TimeZone()).toDetails();
        EXPECT_EQ(details.year, 1900);
        EXPECT_EQ(details.month, 1);
        EXPECT_EQ(details.day, 1);
        EXPECT_EQ(details.hour + details.minute + details.second + details.millisecond, 0);
        EXPECT_EQ(details.weekday, 0);
        EXPECT_FALSE(details.local);
    }
    const DateTimeDetails later = DateTime(instant(2000, 2, 29, 13, 5) + 7123, TimeZone()).toDetails();
    EXPECT_EQ(DateTime(later).getMilliseconds(), instant(2000, 2, 29, 13, 5) + 7123);
    EXPECT_EQ(later.second, 7);
    EXPECT_EQ(later.millisecond, 123);
}

TEST(CoreDateTimeDetails, NormalizeBorrowsAndCarries) {
    const struct {
        int64_t in[7];
        int64_t out[7];
    } cases[] = {
        {{2018, 1, 0, 0, 0, 0, 0}, {2017, 12, 31, 0, 0, 0, 0}},
        {{2018, 5, 31, 23, 59, 60, 0}, {2018, 6, 1, 0, 0, 0, 0}},
        {{2018, 13, 5, 0, 0, 0, 0}, {2019, 1, 5, 0, 0, 0, 0}},
        {{1899, 6, 5, 1, 2, 3, 4}, {1900, 1, 1, 0, 0, 0, 0}},
        {{2018, 14, 30, 0, 0, 0, 0}, {2019, 3, 2, 0, 0, 0, 0}},
        {{2018, 3, 1, 0, 0, 0, -1}, {2018, 2, 28, 23, 59, 59, 999}},
        {{2018, -1, 1, 0, 0, 0, 0}, {2017, 11, 1, 0, 0, 0, 0}},
        {{2020, 2, 28, 47, 0, 0, 0}, {2020, 2, 29, 23, 0, 0, 0}},
    };
    // Out-of-range fields carry or borrow. Day 0 becomes the last day of the month before. Month
    // 14 of 2018 is February 2019, whose day 30 runs two days into March. Millisecond −1 borrows
    // down to 23:59:59.999 of the day before. Hour 47 adds a day in leap-year February. Year 1899
    // is clamped to the first instant of 1900.
    for (const auto& c : cases) {
        DateTimeDetails details;
        details.year = c.in[0];
        details.month = c.in[1];
        details.day = c.in[2];
        details.hour = c.in[3];
        details.minute = c.in[4];
        details.second = c.in[5];
        details.millisecond = c.in[6];
        details.normalised = false;
        details.normalize();
        const int64_t got[7] = {details.year,   details.month,  details.day,        details.hour,
                                details.minute, details.second, details.millisecond};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.out[i]) << c.in[0] << "-" << c.in[1] << "-" << c.in[2];
        EXPECT_TRUE(details.normalised);
        EXPECT_EQ(details.weekday, (dayNumber(details.year, details.month, details.day) + 6) % 7);
    }
}

TEST(CoreTimeZone, ReadsItsTextForms) {
    const TimeZone rule(kBerlinRule);
    EXPECT_TRUE(rule.isSet());
    EXPECT_EQ(rule.getStandardOffset(), kHour);
    EXPECT_EQ(rule.getDaylightOffset(), kHour);
    EXPECT_TRUE(rule.isValid());
    EXPECT_FALSE(TimeZone("+01:00 (+01:00 3M5W6D2H-4M5W6D3H)").isValid());
    // A change that is not valid leaves standard time only.
    const TimeZone broken("+01:00 (+01:00 13M5W6D2H-10M5W6D3H)");
    EXPECT_EQ(broken.getDaylightOffset(), 0);
    EXPECT_EQ(broken.getStart().month, 0);

    const struct {
        const char* text;
        int64_t standard;
    } offsets[] = {
        {"+0130", 90 * 60000}, {"-02:00", -2 * kHour}, {"120", 2 * kHour},
        {"7200000", 2 * kHour}, {"-60", -kHour},        {"abc", 0},
        {"+13:00", 13 * kHour},
    };
    // A bare number is read as minutes in "120" and "-60" and as milliseconds in "7200000".
    // "+hhmm" and "+hh:mm" give hours and minutes, and non-numeric text gives 0. Each of these
    // zones still reports isSet, and "+13:00" parses yet fails isValid.
    for (const auto& c : offsets) {
        const TimeZone zone(c.text);
        EXPECT_TRUE(zone.isSet());
        EXPECT_EQ(zone.getStandardOffset(), c.standard) << c.text;
        EXPECT_EQ(zone.getDaylightOffset(), 0) << c.text;
    }
    EXPECT_FALSE(TimeZone("+13:00").isValid());

    // Minutes take the daylight part of the reference's zone.
    TimeZone minutes;
    minutes.setFromMinutes(120, rule);
    EXPECT_EQ(minutes.getStandardOffset(), kHour);
    EXPECT_EQ(minutes.getDaylightOffset(), kHour);
}

TEST(CoreTimeZone, DaylightChangesOfARule) {
    const TimeZone rule(kBerlinRule);
    // The last Sundays of March and October 2024: 31 March 01:00 UTC, 27 October 01:00 UTC.
    EXPECT_EQ(rule.getDaylightStart(2024), instant(2024, 3, 31, 1));
    EXPECT_EQ(rule.getDaylightEnd(2024), instant(2024, 10, 27, 1));
    // The start instant already counts as daylight time and the end instant no longer does, so
    // each change flips exactly on the hour.
    EXPECT_FALSE(rule.isDaylightSaving(instant(2024, 3, 31, 0, 59)));
    EXPECT_TRUE(rule.isDaylightSaving(instant(2024, 3, 31, 1)));
    EXPECT_TRUE(rule.isDaylightSaving(instant(2024, 10, 27, 0, 59)));
    EXPECT_FALSE(rule.isDaylightSaving(instant(2024, 10, 27, 1)));

    // Week 2 is the second occurrence, week 5 the last one (a fifth Sunday or not).
    const TimeZone weeks("+00:00 (+01:00 3M2W6D2H-10M5W6D3H)");
    EXPECT_EQ(weeks.getDaylightStart(2024), instant(2024, 3, 10, 2));
    EXPECT_EQ(TimeZone("+00:00 (+01:00 3M4W6D2H-10M5W6D3H)").getDaylightStart(2024), instant(2024, 3, 24, 2));
    // With standard offset 0 and one hour of daylight, the start 2H gives 02:00 UTC. The end 3H,
    // read in daylight time, also gives 02:00 UTC.
    EXPECT_EQ(weeks.getDaylightEnd(2025), instant(2025, 10, 26, 2));

    DateTimeDetails summer;
    summer.year = 2024;
    summer.month = 7;
    summer.day = 1;
    summer.hour = 12;
    summer.local = true;
    summer.zone = rule;
    summer.normalised = false;
    // Local noon in July is daylight time, so 12 − 1 − 1 gives 10:00 UTC. In January only the
    // standard hour comes off, giving 11:00.
    EXPECT_EQ(summer.toMilliseconds(), instant(2024, 7, 1, 10));
    summer.month = 1;
    EXPECT_EQ(summer.toMilliseconds(), instant(2024, 1, 1, 11));
}

TEST(CoreTimeZone, ProbedLocalZoneIsKeptForAnHour) {
    UlmaroTest::FakeClock clock;
    const auto zone = UlmaroTest::ScopedTimeZone::system("UTC");
    ResetCoreZone reset;
    EXPECT_EQ(TimeZone::getLocal().getStandardOffset(), 0);
    {
        ScopedEnvironment east("TZ", std::string("XST-3"));
        clock.advance(3600000);
        // A probed zone is cached against the clock: exactly 3600000 ms later the old offset is
        // still returned. One more millisecond makes getLocal read TZ again, where "XST-3" in
        // POSIX form is three hours east, and a default DateTime takes that new zone.
        EXPECT_EQ(TimeZone::getLocal().getStandardOffset(), 0);
        clock.advance(1);
        EXPECT_EQ(TimeZone::getLocal().getStandardOffset(), 3 * kHour);
        EXPECT_EQ(DateTime().getZone().getStandardOffset(), 3 * kHour);
    }
}

TEST(CoreTimeZone, ConfiguredZoneIsNeverProbed) {
    UlmaroTest::FakeClock clock;
    for (const char* text : {"+0200", "120", kBerlinRule}) {
        const auto zone = UlmaroTest::ScopedTimeZone::rule(text);
        ResetCoreZone reset;
        // Built inside the set-up, which it runs again: no deadlock.
        // Two hours in summer for each of them.
        const TimeZone local = TimeZone::getLocal();
        EXPECT_EQ(local.getStandardOffset() + local.getDaylightOffset(), 2 * kHour) << text;
        ScopedEnvironment east("TZ", std::string("XST-3"));
        clock.advance(2 * 3600000);
        // A configured zone ignores the changed TZ even two hours later, unlike the probed zone
        // above.
        EXPECT_NE(TimeZone::getLocal().getStandardOffset(), 3 * kHour) << text;
    }
}

TEST(CoreTimeZone, ProbeOfAChangeAtLocalMidnightAgreesWithTheCLibrary) {
    // Spring forward at 00:00 on the second Sunday of March, back at 01:00
    // daylight time on the first Sunday of November.
    UlmaroTest::FakeClock clock(1685577600000LL);  // 2023-06-01
    const auto zone = UlmaroTest::ScopedTimeZone::system("XST5XDT,M3.2.0/0,M11.1.0/1");
    ResetCoreZone reset;
    const TimeZone probed = TimeZone::getLocal();
    EXPECT_TRUE(probed.isValid());
    EXPECT_EQ(probed.getStandardOffset(), -5 * kHour);
    EXPECT_EQ(probed.getDaylightOffset(), kHour);
    EXPECT_EQ(probed.getStart().month, 3);
    EXPECT_EQ(probed.getStart().hour, 0);
    // Local midnight at −5 hours is 05:00 UTC, and 01:00 daylight time at −4 hours is also 05:00
    // UTC.
    EXPECT_EQ(probed.getDaylightStart(2023), instant(2023, 3, 12, 5));
    EXPECT_EQ(probed.getDaylightEnd(2023), instant(2023, 11, 5, 5));
    // The loop covers 31536000 seconds, 365 days of Unix time, in half-hour steps. At each step
    // the probed rule must agree with the C library's daylight flag. kUnixEpochMilliseconds shifts
    // Unix milliseconds onto the library's count.
    for (int64_t seconds = 1672531200; seconds < 1704067200; seconds += 1800) {
        Ulmaro::Platform::CalendarTime local;
        ASSERT_TRUE(Ulmaro::Platform::localCalendarTime(seconds, local));
        const uint64_t at = static_cast<uint64_t>(seconds * 1000 + kUnixEpochMilliseconds);
        ASSERT_EQ(probed.isDaylightSaving(at), local.daylight) << seconds;
    }
}
