/*
 * Tests the DateTime value and its calendar helpers. It covers conversion between UTC fields and
 * seconds since 1970, which the tests expect to stay within 0 to INT32_MAX, and clamping on
 * construction, arithmetic and setFields. It also covers writing and reading ISO-like texts.
 * ScopedTimeZone fixes the process zone for each test, either +00:00 or kCentralEurope, and
 * FakeClock replaces the clock that DateTime() and setToNow read. Local conversions follow that
 * zone unless a value carries its own rule, parsed from a stated offset or handed to roundDown.
 * The helpers utc and fromUtcFields give expected seconds and run setFields from a known starting
 * value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "common/DateTime.h"
#include "common/TimeFunctions.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "TimeTestSupport.h"

using namespace Ulmaro;

using UlmaroTest::FakeClock;
using UlmaroTest::kCentralEurope;
using UlmaroTest::ScopedTimeZone;

namespace {

// Returns utcFieldsToSeconds unchanged; as CalendarArithmetic shows, -1 marks fields outside
// 1970-01-01 to 2038-01-19 03:14:07, so an expected -1 from it means a rejected instant.
int32_t utc(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
    return utcFieldsToSeconds(y, mo, d, h, mi, s);
}

// Starts from 777 so that a setFields call that refuses the fields leaves a value distinct from
// any limited result; the expected values in SetFieldsLimitsEachField are the plain UTC seconds of
// the fields.
DateTime fromUtcFields(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
    DateTime value(777);
    value.setFields(y, mo, d, h, mi, s, TimeZoneRule(), true);
    return value;
}

}  // namespace

TEST(DateTimeTest, CalendarArithmetic) {
    EXPECT_EQ(utc(1970, 1, 1), 0);
    // 1970 to 2000 holds 10957 days, 946684800 seconds; the 31 days of January and 28 of February
    // add 5097600, giving 951782400 at the start of 29 February.
    EXPECT_EQ(utc(2000, 2, 29), 951782400);
    // 2147483647 seconds is the last instant that converts.
    EXPECT_EQ(utc(2038, 1, 19, 3, 14, 7), INT32_MAX);
    EXPECT_EQ(utc(2038, 1, 19, 3, 14, 8), -1);  // beyond the latest instant
    EXPECT_EQ(utc(1969, 12, 31), -1);
    EXPECT_EQ(utc(2039, 1, 1), -1);
    EXPECT_EQ(daysInMonth(2, 2000), 29);
    EXPECT_EQ(daysInMonth(2, 2100), 29);  // every fourth year, no century rule
    EXPECT_EQ(daysInMonth(2, 2023), 28);
    EXPECT_EQ(daysInMonth(4, 2023), 30);
    EXPECT_EQ(daysInMonth(12, 2023), 31);
}

TEST(DateTimeTest, UtcConversionAgreesAcrossDaysAndThreads) {
    const struct {
        int32_t seconds;
        // Weekday counts from Monday as 0: 1970-01-01 was a Thursday, hence 3, and 2000-02-29 a
        // Tuesday, hence 1.
        int32_t y, mo, d, wd, h, mi, s;
    } cases[] = {
        {0, 1970, 1, 1, 3, 0, 0, 0},
        {951782400, 2000, 2, 29, 1, 0, 0, 0},
        {951782400 + 86399, 2000, 2, 29, 1, 23, 59, 59},  // same cached day
        {951782400 + 86400, 2000, 3, 1, 2, 0, 0, 0},
        {951782400 - 1, 2000, 2, 28, 0, 23, 59, 59},
        {INT32_MAX, 2038, 1, 19, 1, 3, 14, 7},
    };
    // Each case goes both through cachedGmTime and through a DateTime's getUtcDate and
    // getUtcTimeOfDay, so both paths must agree on the same instants.
    auto check = [&cases] {
        for (const auto& c : cases) {
            const DateTimeFields f = cachedGmTime(c.seconds);
            EXPECT_EQ(f.year, c.y) << c.seconds;
            EXPECT_EQ(f.month, c.mo) << c.seconds;
            EXPECT_EQ(f.day, c.d) << c.seconds;
            EXPECT_EQ(f.weekday, c.wd) << c.seconds;
            EXPECT_EQ(f.hour, c.h) << c.seconds;
            EXPECT_EQ(f.minute, c.mi) << c.seconds;
            EXPECT_EQ(f.second, c.s) << c.seconds;
            int32_t y, mo, d, wd, h, mi, s;
            const DateTime value(c.seconds);
            value.getUtcDate(y, mo, d, wd);
            value.getUtcTimeOfDay(h, mi, s);
            // Packs the date as yyyymmdd, e.g. 2000-02-29 gives 20000229, so one comparison covers
            // year, month and day; the time of day is compared as seconds in the same way.
            EXPECT_EQ(y * 10000 + mo * 100 + d, c.y * 10000 + c.mo * 100 + c.d);
            EXPECT_EQ(wd, c.wd);
            EXPECT_EQ(h * 3600 + mi * 60 + s, c.h * 3600 + c.mi * 60 + c.s);
        }
    };
    auto zone = ScopedTimeZone::rule("+00:00");
    // Runs the cases twice in this thread and once on a new thread, with the cases around a day
    // boundary in between, so nothing left from an earlier call or held by another thread may
    // change the fields.
    check();
    check();
    std::thread other(check);
    other.join();
}

TEST(DateTimeTest, ConstructionClampsToTheRepresentableRange) {
    auto zone = ScopedTimeZone::rule("+00:00");
    // A negative seconds value is clamped up to the epoch.
    EXPECT_EQ(DateTime(-1).toUtcString(false), "1970-01-01T00:00:00Z");
    {
        FakeClock clock(5000000000000LL);  // after 2038
        EXPECT_EQ(DateTime().getSeconds(), INT32_MAX);
        // A clock reading before the epoch gives 0, and setToNow replaces the 12 the value started
        // from.
        clock.setRealtime(-5000);
        DateTime now(12);
        now.setToNow();
        EXPECT_EQ(now.getSeconds(), 0);
    }
    DateTime late(INT32_MAX - 10);
    // INT32_MAX - 10 plus one day would pass the upper bound, so += stops at INT32_MAX instead of
    // wrapping.
    late += TimeSpan(86400);
    EXPECT_EQ(late.getSeconds(), INT32_MAX);
    EXPECT_EQ((DateTime(100) - TimeSpan(200)).getSeconds(), 0);
    // Subtracting INT32_MIN adds 2147483648 to 100, which overflows 32 bits; the result is held at
    // INT32_MAX rather than wrapping negative.
    EXPECT_EQ((DateTime(100) - TimeSpan(INT32_MIN)).getSeconds(), INT32_MAX);
    EXPECT_EQ((DateTime(100) + TimeSpan(-50)).getSeconds(), 50);
    // The difference of two DateTimes may be negative, unlike a DateTime, so -200 comes back
    // unclamped.
    EXPECT_EQ((DateTime(100) - DateTime(300)).getSeconds(), -200);
}

TEST(DateTimeTest, SetFieldsLimitsEachField) {
    const struct {
        int32_t y, mo, d, h, mi, s;
        int32_t expected;  // -1: value unchanged
    } cases[] = {
        {2018, 13, 5, 0, 0, 0, utc(2018, 12, 5)},
        {2018, 0, 5, 0, 0, 0, utc(2018, 1, 5)},
        {2018, 4, 31, 0, 0, 0, utc(2018, 4, 30)},
        {2018, 4, 0, 0, 0, 0, utc(2018, 4, 1)},
        {1969, 6, 1, 0, 0, 0, utc(1970, 6, 1)},
        {2040, 1, 1, 0, 0, 0, utc(2038, 1, 1)},
        {2040, 5, 25, 0, 0, 0, utc(2038, 1, 19)},                // limited down to the day
        {2040, 12, 31, 23, 59, 59, INT32_MAX},                 // to the latest instant
        {2038, 1, 25, 0, 0, 0, -1},                            // not limited: beyond the range
        {2038, 1, 19, 3, 14, 8, -1},
        {2018, 6, 4, 24, 60, 60, utc(2018, 6, 4, 23, 59, 59)},
        {2018, 6, 4, -1, -1, -1, utc(2018, 6, 4)},
    };
    // Months, days, hours, minutes and seconds out of range are pulled to the nearest valid one,
    // as is a year before 1970. A year after 2038 is pulled down field by field to the latest
    // instant. A 2038 date past that instant is refused and leaves 777.
    for (const auto& c : cases) {
        const DateTime value = fromUtcFields(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(value.getSeconds(), c.expected == -1 ? 777 : c.expected)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

TEST(DateTimeTest, WritesUtcAndLocalTexts) {
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    // The tests expect this zone to be two hours ahead of UTC in June and one hour in December, as
    // the +02:00 and +01:00 suffixes show.
    const DateTime summer(utc(2018, 6, 4, 12, 5, 9));
    EXPECT_EQ(summer.toUtcString(false), "2018-06-04T12:05:09Z");
    EXPECT_EQ(summer.toUtcString(true), "20180604T120509Z");
    // The first flag selects the compact form without dashes and colons, the second appends the
    // offset, written +02:00 or, compact, +0200.
    EXPECT_EQ(summer.toLocalString(false, false), "2018-06-04T14:05:09");
    EXPECT_EQ(summer.toLocalString(true, false), "20180604T140509");
    EXPECT_EQ(summer.toLocalString(false, true), "2018-06-04T14:05:09+02:00");
    EXPECT_EQ(summer.toLocalString(true, true), "20180604T140509+0200");
    const DateTime winter(utc(2018, 12, 31, 23, 30, 0));
    // The local shift can carry the date into the next year: 23:30 UTC on 31 December is 00:30 on
    // 1 January at +01:00.
    EXPECT_EQ(winter.toLocalString(false, true), "2019-01-01T00:30:00+01:00");
    EXPECT_EQ(DateTime(0).toUtcString(true), "19700101T000000Z");

    // A value with its own rule shows its own zone.
    const DateTime own("2018-06-04T14:05:09-05:00");
    EXPECT_EQ(own.toLocalString(false, true), "2018-06-04T14:05:09-05:00");
    // The parsed -05:00 is kept in the value, which is why toLocalString shows the text's own
    // zone.
    EXPECT_EQ(own.getTimeZoneRule().isSet, true);
    // Without a rule of its own, getTimeZoneRule gives the process zone, while getFields reports
    // its rule as not set.
    EXPECT_EQ(DateTime(5).getTimeZoneRule().toString(), kCentralEurope);
    EXPECT_FALSE(DateTime(5).getFields().rule.isSet);
}

TEST(DateTimeTest, ReadsTextForms) {
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"", 0},
        {"19700101T000000Z", 0},
        {"2018-06-04T14:05:09+02:00", utc(2018, 6, 4, 12, 5, 9)},
        {"2018-06-04T14:05:09+0200", utc(2018, 6, 4, 12, 5, 9)},
        {"2018-06-04T14:05:09-03:30", utc(2018, 6, 4, 17, 35, 9)},
        {"2018-06-04T14:05:09+120", utc(2018, 6, 4, 12, 5, 9)},  // minutes
        {"2018-12-04T14:05:09+02:00", utc(2018, 12, 4, 12, 5, 9)},
        {"20180604T140509Z", utc(2018, 6, 4, 14, 5, 9)},
        {"20180604T1405Z", utc(2018, 6, 4, 14, 5, 0)},
        {"2018-06-04T14:05:09Z", utc(2018, 6, 4, 14, 5, 9)},
        {"2018-06-04 14:05:09Z", utc(2018, 6, 4, 14, 5, 9)},
        {"2018-06-04T14:05Z", utc(2018, 6, 4, 14, 5, 0)},
        {"2018-06-04T14:05:09", utc(2018, 6, 4, 12, 5, 9)},  // local summer time
        {"2018-01-04T14:05:09", utc(2018, 1, 4, 13, 5, 9)},  // local standard time
        {"2018-06-04", utc(2018, 6, 3, 22)},                  // local midnight
        {"20180604", utc(2018, 6, 3, 22)},
        {"2018-06", utc(2018, 5, 31, 22)},
        {"2018", utc(2017, 12, 31, 23)},
        {"rubbish", 0},  // 1970-01-01 00:00 local is before the epoch
        {"2018-06-04Tnoon", utc(2018, 6, 3, 22)},
        {"2018-06-04T14:05:09+01:00 (+01:00 3M5W6D2H-10M5W6D3H)", utc(2018, 6, 4, 12, 5, 9)},
        {"2018-06-04T14:05:09+05:30", utc(2018, 6, 4, 8, 35, 9)},
        {"2040-06-04T14:05:09Z", utc(2038, 1, 4, 14, 5, 9)},  // month held, day not beyond
    };
    // Texts without Z or an offset are read in the process zone. A missing time means local
    // midnight and a missing month or day means the first, so "2018" is local 2018-01-01 00:00,
    // 23:00 UTC on the last day of 2017. A bare number after the sign counts minutes, so +120
    // equals +02:00. Unreadable text keeps what was read before it, so "rubbish" gives local
    // 1970-01-01, clamped to 0.
    for (const auto& c : cases) {
        EXPECT_EQ(DateTime(std::string(c.text)).getSeconds(), c.expected) << c.text;
    }
    EXPECT_EQ(DateTime(std::string("2018-06-04T14:05:09+02:00")).toUtcString(false), "2018-06-04T12:05:09Z");
    // "Z" texts have no own rule and show in the local zone.
    EXPECT_EQ(DateTime(std::string("2018-06-04T14:05:09Z")).toLocalString(false, true), "2018-06-04T16:05:09+02:00");
}

TEST(DateTimeTest, LocalTimeAroundTheClockChanges) {
    // Local times read as the rule says, including the hour that is skipped in
    // spring and the hour that repeats in autumn (taken as daylight time).
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    const struct {
        const char* local;
        int32_t expected;
    } cases[] = {
        {"2018-03-25T01:59:59", utc(2018, 3, 25, 0, 59, 59)},
        {"2018-03-25T03:00:00", utc(2018, 3, 25, 1)},
        {"2018-03-25T02:30:00", utc(2018, 3, 25, 0, 30)},
        {"2018-10-28T01:59:59", utc(2018, 10, 27, 23, 59, 59)},
        {"2018-10-28T02:30:00", utc(2018, 10, 28, 0, 30)},
        {"2018-10-28T03:00:00", utc(2018, 10, 28, 2)},
        // A stated offset names one instant, also in the repeated hour.
        {"2018-10-28T02:30:00+02:00", utc(2018, 10, 28, 0, 30)},
        {"2018-10-28T02:30:00+01:00", utc(2018, 10, 28, 1, 30)},
        {"2018-03-25T01:30:00+01:00", utc(2018, 3, 25, 0, 30)},
        {"2018-03-25T01:30:00+0100", utc(2018, 3, 25, 0, 30)},
        {"2018-03-25T01:30:00+60", utc(2018, 3, 25, 0, 30)},
    };
    for (const auto& c : cases) {
        // Local 02:30 on 25 March is skipped by the clock change and is read with the daylight
        // offset: 02:30 minus 2 hours is 00:30 UTC. The repeated 02:30 in October is likewise read
        // at +02:00.
        EXPECT_EQ(DateTime(std::string(c.local)).getSeconds(), c.expected) << c.local;
    }
    // Walks two days around each change in 15-minute steps, 192 instants per pair. Each text with
    // offset must read back to the same second and write the same text, so both passes of the
    // repeated autumn hour stay distinct.
    for (int32_t day : {utc(2018, 3, 24), utc(2018, 10, 27)}) {
        for (int32_t t = day; t < day + 2 * 86400; t += 900) {
            const DateTime value(t);
            for (bool compact : {false, true}) {
                const std::string text = value.toLocalString(compact, true);
                EXPECT_EQ(DateTime(text).getSeconds(), t) << text;
                EXPECT_EQ(DateTime(text).toLocalString(compact, true), text);
            }
        }
    }
}

TEST(DateTimeTest, RoundDownTruncatesInLocalTime) {
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    const int32_t t = utc(2018, 6, 6, 13, 47, 12);  // Wednesday 15:47:12 local
    const struct {
        int32_t span;
        const char* local;
    } cases[] = {
        {0, "2018-06-06T15:47:12"},      {1, "2018-06-06T15:47:12"},      {-60, "2018-06-06T15:47:12"},
        {60, "2018-06-06T15:47:00"},     {900, "2018-06-06T15:45:00"},    {3600, "2018-06-06T15:00:00"},
        {86400, "2018-06-06T00:00:00"},  {604800, "2018-06-04T00:00:00"},
    };
    // Truncation happens in local time: 900 seconds takes 15:47:12 down to 15:45, one day to local
    // midnight, and 604800 to the Monday of the week. Spans of 0, 1 or below 0 leave the value as
    // it was.
    for (const auto& c : cases) {
        DateTime value(t);
        value.roundDown(TimeSpan(c.span));
        EXPECT_EQ(value.toLocalString(false, false), c.local) << c.span;
    }
    // Across a change: the start of the day is still standard time.
    DateTime afterChange(utc(2018, 3, 25, 10));
    // 10:00 UTC is 12:00 at +02:00 after the change, but local midnight that day was still at
    // +01:00, so the result is 2018-03-24 23:00 UTC.
    afterChange.roundDown(TimeSpan(86400));
    EXPECT_EQ(afterChange.toLocalString(false, true), "2018-03-25T00:00:00+01:00");
    DateTime sunday(utc(2018, 6, 10, 20));  // Sunday 22:00 local
    sunday.roundDown(TimeSpan(604800));
    // Sunday 22:00 local belongs to the week that began on Monday 4 June.
    EXPECT_EQ(sunday.toLocalString(false, false), "2018-06-04T00:00:00");
    // With a rule of its own choosing.
    TimeZoneRule india;
    india.parse("+05:30");
    DateTime value(t);
    // Under the +05:30 rule, t is 19:17:12 on 6 June, whose midnight is 18:30 UTC on 5 June; the
    // process zone plays no part.
    value.roundDown(TimeSpan(86400), india);
    EXPECT_EQ(value.getSeconds(), utc(2018, 6, 5, 18, 30));
}

TEST(DateTimeTest, FieldsToLocalUseTheirRule) {
    auto zone = ScopedTimeZone::rule("+00:00");
    DateTimeFields fields = DateTime(utc(2018, 6, 4, 22, 30)).getFields();
    // The test parses -03:00 and clears isSet before calling toLocal; 22:30 UTC then becomes 19:30
    // on the same Monday, weekday 0.
    fields.rule.parse("-03:00");
    fields.rule.isSet = false;
    fields.toLocal();
    EXPECT_EQ(fields.dateText(false) + " " + fields.timeText(false), "2018-06-04 19:30:00");
    EXPECT_EQ(fields.weekday, 0);
    fields.toLocal();  // already local: unchanged
    EXPECT_EQ(fields.hour, 19);
    // Turning the local fields back into a DateTime gives the original instant, so the fields
    // carry the rule they were shifted with.
    EXPECT_EQ(DateTime(fields).getSeconds(), utc(2018, 6, 4, 22, 30));

    DateTimeFields early;  // 1970-01-01 00:00 UTC, 3 hours west: held at 0
    early.rule.parse("-03:00");
    early.rule.isSet = false;
    early.toLocal();
    EXPECT_EQ(early.dateText(true) + early.timeText(true), "19700101000000");
}
