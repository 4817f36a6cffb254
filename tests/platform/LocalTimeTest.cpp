/*
 * Checks that the local-time helpers follow the zone named by TZ. Each test sets TZ through a
 * scoped environment and then calls reloadLocalTimeZone, because the conversions only see a new TZ
 * after that reload.
 */
#include <gtest/gtest.h>

#include "platform/LocalTime.h"
#include "support/ScopedEnvironment.h"

using namespace Ulmaro::Platform;

TEST(LocalTimeTest, ConvertsInTheZoneOfTz) {
    UlmaroTest::ScopedEnvironment tz("TZ", "America/New_York");
    reloadLocalTimeZone();
    CalendarTime local;
    // Sunday is weekday 6 here, so the week counts from Monday as 0.
    ASSERT_TRUE(localCalendarTime(1530446400, local));  // 2018-07-01 12:00:00 UTC, a Sunday
    EXPECT_EQ(local.year, 2018);
    EXPECT_EQ(local.month, 7);
    EXPECT_EQ(local.day, 1);
    EXPECT_EQ(local.weekday, 6);
    // 12:00 UTC with the zone's daylight offset of -4 hours gives local hour 8.
    EXPECT_EQ(local.hour, 8);
    EXPECT_TRUE(local.daylight);
    EXPECT_EQ(local.utcOffset, -4 * 3600);
    int64_t seconds = 0;
    // Converting the fields back must give the same instant, so the two directions agree.
    ASSERT_TRUE(localCalendarToSeconds(local, seconds));
    EXPECT_EQ(seconds, 1530446400);

    CalendarTime utc;
    ASSERT_TRUE(utcCalendarTime(1530446400, utc));
    EXPECT_EQ(utc.hour, 12);
    EXPECT_EQ(utc.weekday, 6);
    EXPECT_EQ(utc.utcOffset, 0);
}

TEST(LocalTimeTest, LocalMidnightOfAChangeDay) {
    // Havana's clocks jump from 00:00 to 01:00: local 00:00 does not exist and
    // is still converted.
    UlmaroTest::ScopedEnvironment tz("TZ", "America/Havana");
    reloadLocalTimeZone();
    // Only year, month and day are set, so the other fields keep their defaults and the conversion
    // asks for the start of that day.
    CalendarTime fields;
    fields.year = 2027;
    fields.month = 3;
    fields.day = 14;
    int64_t seconds = 0;
    ASSERT_TRUE(localCalendarToSeconds(fields, seconds));
    CalendarTime back;
    ASSERT_TRUE(localCalendarTime(seconds, back));
    EXPECT_EQ(back.day, 14);
    // Either hour is accepted, because a local time that falls in the skipped hour may come out at
    // the hour after the jump.
    EXPECT_LE(back.hour, 1);
}

TEST(LocalTimeTest, TheZoneAbbreviationOfTheInstant) {
    {
        UlmaroTest::ScopedEnvironment tz("TZ", "Europe/Berlin");
        reloadLocalTimeZone();
        EXPECT_EQ(localZoneAbbreviation(1688212800), "CEST");
        EXPECT_EQ(localZoneAbbreviation(1673352000), "CET");
    }
    // Runs after the scoped TZ is restored, so later tests convert in the process's own zone
    // again.
    reloadLocalTimeZone();
}
