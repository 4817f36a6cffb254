/*
 * Tests TimeZoneRule: a standard UTC offset plus an optional daylight offset, with start and end
 * TransitionRules written as month, week, weekday and hour. The cases cover its text form, the UTC
 * instants where daylight time begins and ends, the state it reports for a time, and how parseZone
 * merges an offset from a date text with the local rule. localTimeZoneRule is then checked against
 * a configured rule, against the system zone read by probeTimeZoneRule, and against the C
 * library's own offsets. ScopedTimeZone and FakeClock fix the zone and the time for each test.
 */
#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "common/LocalTimeZone.h"
#include "common/TimeFunctions.h"
#include "platform/LocalTime.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "TimeTestSupport.h"

using namespace Ulmaro;

using namespace UlmaroTest;

// Compact offsets are written back with a colon, and letter groups may come in any order. A
// transition field out of range (month 13, week 0, weekday 7, hour 24) or a missing end drops
// daylight time and keeps only the standard offset. Text that cannot be read at all still leaves
// isSet true, with +00:00.
TEST(TimeZoneRuleTest, RuleTextRoundTrips) {
    const struct {
        const char* text;
        const char* written;
        int32_t standard;
        int32_t daylight;
    } cases[] = {
        {kCentralEurope, kCentralEurope, 3600, 3600},
        {"+05:30", "+05:30", 19800, 0},
        {"-03:00", "-03:00", -10800, 0},
        {"-05:00 (+01:00 3M2W6D2H-11M1W6D2H)", "-05:00 (+01:00 3M2W6D2H-11M1W6D2H)", -18000, 3600},
        {"+10:00 (+01:00 10M1W6D2H-4M1W6D3H)", "+10:00 (+01:00 10M1W6D2H-4M1W6D3H)", 36000, 3600},
        {"+0100 (+0100 3M5W6D2H-10M5W6D3H)", kCentralEurope, 3600, 3600},
        {"+01:00 (+01:00 2H6D5W3M-3H6D5W10M)", kCentralEurope, 3600, 3600},  // letters in any order
        {"+01:00 (+01:00 13M5W6D2H-10M5W6D3H)", "+01:00", 3600, 0},          // month 13
        {"+01:00 (+01:00 3M0W6D2H-10M5W6D3H)", "+01:00", 3600, 0},           // week 0
        {"+01:00 (+01:00 3M5W7D2H-10M5W6D3H)", "+01:00", 3600, 0},           // weekday 7
        {"+01:00 (+01:00 3M5W6D2H-10M5W6D24H)", "+01:00", 3600, 0},          // hour 24
        {"+01:00 (+01:00 3M5W6D2H)", "+01:00", 3600, 0},
        {"rubbish", "+00:00", 0, 0},
        {"", "+00:00", 0, 0},
    };
    for (const auto& c : cases) {
        const TimeZoneRule rule = ruleOf(c.text);
        EXPECT_TRUE(rule.isSet) << c.text;
        EXPECT_EQ(rule.toString(), c.written) << c.text;
        EXPECT_EQ(rule.standardOffset, c.standard) << c.text;
        EXPECT_EQ(rule.daylightOffset, c.daylight) << c.text;
    }
    TransitionRule change;
    // Characters after the H group are dropped from the written form.
    change.parse("3M5W6D2H1");
    EXPECT_EQ(change.toString(), "3M5W6D2H");
    change.parse("11M");  // the other fields stay
    EXPECT_EQ(change.toString(), "11M5W6D2H");
}

// +5:30 still gives 19800 seconds, while a bare digit gives 0.
TEST(TimeZoneRuleTest, OffsetTexts) {
    const struct {
        const char* text;
        int32_t seconds;
    } cases[] = {
        {"+05:30", 19800}, {"+0530", 19800}, {"-03:00", -10800}, {"-0300", -10800}, {"5", 0},
        {"+5:30", 19800},  // five characters: the compact form      {"05:30", 0},     {"+05:30:00", 0},   {"", 0},           {"+14:00", 50400},
    };
    for (const auto& c : cases) EXPECT_EQ(parseUtcOffset(c.text), c.seconds) << c.text;
    EXPECT_EQ(utcOffsetText(19800), "+05:30");
    EXPECT_EQ(utcOffsetText(-10800), "-03:00");
    EXPECT_EQ(utcOffsetText(0), "+00:00");
    // The second argument selects the compact form: -2700 s is 45 minutes behind UTC, written
    // -0045.
    EXPECT_EQ(utcOffsetText(-2700, true), "-0045");
    const TimeZoneRule europe = ruleOf(kCentralEurope);
    // offsetText adds the daylight offset inside daylight time: 3600 + 3600 shows as +02:00.
    EXPECT_EQ(europe.offsetText(at(utc(2018, 6, 1)), false), "+02:00");
    EXPECT_EQ(europe.offsetText(at(utc(2018, 6, 1)), true), "+0200");
    EXPECT_EQ(europe.offsetText(at(utc(2018, 1, 1)), true), "+0100");
}

TEST(TimeZoneRuleTest, ChangeInstantsAndDaylightTime) {
    const TimeZoneRule europe = ruleOf(kCentralEurope);
    // The start hour 2H is local standard time, so 02:00 at +01:00 is 01:00 UTC. The end hour 3H
    // is local daylight time, so 03:00 at +02:00 is also 01:00 UTC.
    EXPECT_EQ(europe.getDaylightStart(2018), utc(2018, 3, 25, 1));
    EXPECT_EQ(europe.getDaylightEnd(2018), utc(2018, 10, 28, 1));
    EXPECT_EQ(europe.getDaylightStart(2020), utc(2020, 3, 29, 1));
    // The start instant already counts as daylight time and the end instant as standard time, so
    // the start is inclusive and the end exclusive.
    EXPECT_FALSE(europe.isDaylightSaving(at(utc(2018, 3, 25, 0, 59, 59))));
    EXPECT_TRUE(europe.isDaylightSaving(at(utc(2018, 3, 25, 1))));
    EXPECT_TRUE(europe.isDaylightSaving(at(utc(2018, 10, 28, 0, 59, 59))));
    EXPECT_FALSE(europe.isDaylightSaving(at(utc(2018, 10, 28, 1))));
    EXPECT_EQ(europe.getOffsetAt(at(utc(2018, 7, 1))), 7200);
    EXPECT_EQ(europe.getOffsetAt(at(utc(2018, 1, 1))), 3600);

    // Here the start month comes after the end month, so daylight time runs across the turn of the
    // year; in January the offset is 36000 + 3600 = 39600.
    const TimeZoneRule south = ruleOf("+10:00 (+01:00 10M1W6D2H-4M1W6D3H)");
    EXPECT_TRUE(south.isDaylightSaving(at(utc(2018, 1, 15))));
    EXPECT_FALSE(south.isDaylightSaving(at(utc(2018, 6, 15))));
    EXPECT_TRUE(south.isDaylightSaving(at(utc(2018, 12, 15))));
    EXPECT_EQ(south.getOffsetAt(at(utc(2018, 1, 15))), 39600);

    // Week 5 is the last occurrence of the weekday, weeks 1 to 4 that occurrence.
    const struct {
        // In these cases weekday 0 is Monday, 3 is Thursday, 4 is Friday and 6 is Sunday.
        const char* change;
        int32_t year;
        int32_t day;  // expected day of the month
    } days[] = {
        {"2M5W6D0H", 2018, 25},   // February with four Sundays: the fourth
        {"2M5W3D0H", 2020, 27},   // last Thursday of February 2020 (five Saturdays, four Thursdays)
        {"3M5W0D0H", 2024, 25},   // last Monday of March 2024 (not the 31st, a Sunday)
        {"4M5W4D0H", 2027, 30},   // last Friday of April 2027
        {"3M2W6D0H", 2026, 8},    // second Sunday of March 2026
        {"11M1W6D0H", 2026, 1},   // first Sunday of November 2026
        {"10M4W6D0H", 2026, 25},  // fourth Sunday
    };
    for (const auto& c : days) {
        // Start and end share one transition and the offset is zero, so the start instant at hour
        // 0 is midnight UTC of the wanted day, and cachedGmTime reads its day of the month back.
        TimeZoneRule rule = ruleOf(std::string("+00:00 (+01:00 ") + c.change + "-" + c.change + ")");
        const DateTimeFields fields = cachedGmTime(static_cast<int32_t>(rule.getDaylightStart(c.year)));
        EXPECT_EQ(fields.day, c.day) << c.change << " " << c.year;
    }
    // A rule with no daylight part returns 0 for the start.
    EXPECT_EQ(TimeZoneRule().getDaylightStart(2018), 0);
}

TEST(TimeZoneRuleTest, DaylightStateOfLocalFieldsReadAsStandardTime) {
    const TimeZoneRule europe = ruleOf(kCentralEurope);
    const int64_t s = europe.getDaylightStart(2018);
    const int64_t e = europe.getDaylightEnd(2018);
    // Measured from s and e: a point half an hour before s is kNearStart, 3601 s before s is
    // standard, and daylight time lasts through e + 3599 until standard time returns at e + 3600,
    // an hour after the UTC end instant.
    const struct {
        int64_t t;
        int32_t state;
    } cases[] = {
        {s - 3601, TimeZoneRule::kStandard}, {s - 1800, TimeZoneRule::kNearStart},
        {s, TimeZoneRule::kDaylight},        {s + 1800, TimeZoneRule::kDaylight},
        {e + 3599, TimeZoneRule::kDaylight}, {e + 3600, TimeZoneRule::kStandard},
        {utc(2018, 7, 1), TimeZoneRule::kDaylight},
    };
    // The message prints the distance from s, so a failing row is easy to find.
    for (const auto& c : cases) EXPECT_EQ(europe.getDaylightState(at(c.t)), c.state) << c.t - s;
    EXPECT_EQ(ruleOf("+05:30").getDaylightState(at(utc(2018, 7, 1))), TimeZoneRule::kStandard);

    const TimeZoneRule south = ruleOf("+10:00 (+01:00 10M1W6D2H-4M1W6D3H)");
    const int64_t ss = south.getDaylightStart(2018);
    const int64_t se = south.getDaylightEnd(2018);
    EXPECT_EQ(south.getDaylightState(at(utc(2018, 1, 15))), TimeZoneRule::kDaylight);
    EXPECT_EQ(south.getDaylightState(at(utc(2018, 6, 15))), TimeZoneRule::kStandard);
    // Ten seconds before the southern start gives kNearStart, and ten seconds after its end gives
    // kNearEnd.
    EXPECT_EQ(south.getDaylightState(at(ss + 10)), TimeZoneRule::kDaylight);
    EXPECT_EQ(south.getDaylightState(at(ss - 10)), TimeZoneRule::kNearStart);
    EXPECT_EQ(south.getDaylightState(at(se + 10)), TimeZoneRule::kNearEnd);
}

TEST(TimeZoneRuleTest, ZonePartOfADateTimeText) {
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    const DateTime summer(static_cast<int32_t>(utc(2018, 6, 4, 14)));
    const DateTime winter(static_cast<int32_t>(utc(2018, 1, 4, 14)));
    // A bare offset is taken as the total at the reference time. In summer the local daylight 3600
    // is subtracted, so +02:00 gives standard 3600; in winter it gives 7200. An offset too short
    // for hours is read as minutes (+120 is 7200 s, -90 is -5400 s), and an unreadable one gives
    // 0. A full rule text keeps its own offsets and returns no stated offset.
    const struct {
        const char* text;
        const DateTime* reference;
        int32_t standard;
        int32_t daylight;
        std::optional<int32_t> stated;
    } cases[] = {
        {"+02:00", &summer, 3600, 3600, 7200},
        {"+02:00", &winter, 7200, 3600, 7200},
        {"+0200", &summer, 3600, 3600, 7200},
        {"+120", &summer, 3600, 3600, 7200},  // too short for an offset: minutes
        {"-90", &winter, -5400, 3600, -5400},
        {"+x", &winter, 0, 3600, 0},
        {"+05:00 (+01:00 3M5W6D2H-10M5W6D3H)", &summer, 18000, 3600, std::nullopt},
    };
    for (const auto& c : cases) {
        TimeZoneRule rule;
        EXPECT_EQ(rule.parseZone(c.text, *c.reference, localTimeZoneRule()), c.stated) << c.text;
        EXPECT_TRUE(rule.isSet);
        EXPECT_EQ(rule.standardOffset, c.standard) << c.text;
        EXPECT_EQ(rule.daylightOffset, c.daylight) << c.text;
        // Each case keeps the local rule's transitions, whose start month is 3.
        EXPECT_EQ(rule.start.month, 3) << c.text;
    }
}

TEST(TimeZoneRuleTest, ConfiguredRuleIsReadOnceAndWins) {
    auto zone = ScopedTimeZone::rule(kCentralEurope);
    EXPECT_EQ(localTimeZoneRule().toString(), kCentralEurope);
    // The start instant, 01:00 UTC, shows as 03:00 local; the end instant shows as 02:00 local
    // once clocks go back.
    EXPECT_EQ(at(utc(2018, 3, 25, 1)).toLocalString(false, true), "2018-03-25T03:00:00+02:00");
    EXPECT_EQ(at(utc(2018, 10, 28, 1)).toLocalString(false, true), "2018-10-28T02:00:00+01:00");
    {
        // Read once per process: a later change of the variable has no effect.
        UlmaroTest::ScopedEnvironment changed("ULMARO_TZ", "+05:30");
        // A DateTime is built after the change, so any rereading of the variable along that path
        // would show in the next check.
        DateTime();
        EXPECT_EQ(localTimeZoneRule().toString(), kCentralEurope);
    }
    // A new ScopedTimeZone::rule takes effect where a bare change of the variable did not.
    auto other = ScopedTimeZone::rule("+05:30");
    EXPECT_EQ(localTimeZoneRule().toString(), "+05:30");
    EXPECT_EQ(localTimeZoneRule().standardOffset, 19800);
}

TEST(TimeZoneRuleTest, EmptyConfiguredRuleFallsBackToTheSystem) {
    auto zone = ScopedTimeZone::system("Asia/Kolkata");
    UlmaroTest::ScopedEnvironment empty("ULMARO_TZ", "");
    // Clears the zone state left by earlier tests, so the values set here are the ones read.
    resetZoneStateForTests();
    FakeClock clock(utc(2026, 5, 1) * 1000);
    EXPECT_EQ(localTimeZoneRule().toString(), "+05:30");
}

// The probed rule against the system's own tz database: every quarter hour of
// the scanned year must show the offset the C library shows.
TEST(TimeZoneRuleTest, ProbedRulesMatchTheTzDatabase) {
    const struct {
        const char* zone;
        const char* rule;
    } cases[] = {
        {"Europe/Berlin", "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)"},
        {"America/New_York", "-05:00 (+01:00 3M2W6D2H-11M1W6D2H)"},
        {"Australia/Sydney", "+10:00 (+01:00 10M1W6D2H-4M1W6D3H)"},
        {"Asia/Kolkata", "+05:30"},
        {"UTC", "+00:00"},
        // Clocks change at local midnight: the hour after 23:00 is 00:00 of the next day.
        {"America/Havana", "-05:00 (+01:00 3M2W6D0H-11M1W6D1H)"},
        {"Atlantic/Azores", "-01:00 (+01:00 3M5W6D0H-10M5W6D1H)"},
        {"America/Santiago", "-04:00 (+01:00 9M1W6D0H-4M1W6D0H)"},
        {"Africa/Cairo", "+02:00 (+01:00 4M5W4D0H-10M5W4D0H)"},
        {"Australia/Lord_Howe", "+10:30 (+00:30 10M1W6D2H-4M1W6D2H)"},
    };
    // The rule is probed on one day and checked over the whole next year, so it must describe the
    // yearly pattern and not just that day.
    const int64_t from = utc(2027, 1, 1);
    const int64_t to = utc(2028, 1, 1);
    for (const auto& c : cases) {
        auto zone = ScopedTimeZone::system(c.zone);
        const TimeZoneRule rule = probeTimeZoneRule(utc(2026, 5, 28));
        EXPECT_EQ(rule.toString(), c.rule) << c.zone;
        int32_t wrong = 0;
        // Steps of 900 s cover every quarter hour; only the first two mismatches are reported, but
        // all of them are counted.
        for (int64_t t = from; t < to; t += 900) {
            Platform::CalendarTime truth;
            ASSERT_TRUE(Platform::localCalendarTime(t, truth));
            if (rule.getOffsetAt(at(t)) != truth.utcOffset && ++wrong < 3) {
                ADD_FAILURE() << c.zone << " at " << at(t).toUtcString(false);
            }
        }
        EXPECT_EQ(wrong, 0) << c.zone;
    }
}

TEST(TimeZoneRuleTest, ProbeDoesNotDependOnTheDayItRuns) {
    // Run on the 31st of a month before the start, the rule stays the same.
    auto zone = ScopedTimeZone::system("Australia/Sydney");
    // Each of these current times, in different months and on different days, must give the same
    // rule.
    for (int64_t now : {utc(2028, 1, 30, 12), utc(2028, 1, 31, 12), utc(2027, 12, 31, 23), utc(2027, 7, 1)}) {
        EXPECT_EQ(probeTimeZoneRule(now).toString(), "+10:00 (+01:00 10M1W6D2H-4M1W6D3H)") << now;
    }
}

TEST(TimeZoneRuleTest, LocalRuleFollowsTheSystemHourly) {
    FakeClock clock(utc(2026, 5, 28, 10, 30) * 1000);
    auto zone = ScopedTimeZone::system("Europe/Berlin");
    EXPECT_EQ(localTimeZoneRule().toString(), "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)");
    EXPECT_EQ(at(utc(2026, 7, 1, 12)).toLocalString(false, true), "2026-07-01T14:00:00+02:00");
    {
        // Changing TZ has no effect while the probe from the 10:00 hour is still kept.
        UlmaroTest::ScopedEnvironment tz("TZ", "Asia/Kolkata");
        clock.advance(29 * 60 * 1000);  // 10:59: the probe is kept
        EXPECT_EQ(localTimeZoneRule().standardOffset, 3600);
        clock.advance(60 * 1000);  // 11:00, an hour after the probe's hour
        EXPECT_EQ(localTimeZoneRule().toString(), "+05:30");
        // 12:00 UTC plus 05:30 is 17:30 local.
        EXPECT_EQ(at(utc(2026, 7, 1, 12)).toLocalString(false, true), "2026-07-01T17:30:00+05:30");
    }
}
