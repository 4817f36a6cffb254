/*
 * Checks that ReportThrottle reports the first event at once and then at most once per 60000 ms,
 * giving the count since the last report and the running total.
 */
#include "common/ReportThrottle.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

using Ulmaro::ReportThrottle;

namespace {

TEST(ReportThrottleTest, TheFirstEventIsReportedThenAtMostOneAMinuteWithTheCounts) {
    UlmaroTest::FakeClock clock;
    ReportThrottle throttle;
    uint64_t since = 0;
    uint64_t total = 0;
    ASSERT_TRUE(throttle.count(since, total));
    EXPECT_EQ(since, 1u);
    EXPECT_EQ(total, 1u);
    clock.advance(30000);
    EXPECT_FALSE(throttle.count(since, total));
    clock.advance(29999);
    EXPECT_FALSE(throttle.count(since, total));
    clock.advance(1);
    ASSERT_TRUE(throttle.count(since, total));
    // Three events since the last report, the two held back and this one, and four in all.
    EXPECT_EQ(since, 3u);
    EXPECT_EQ(total, 4u);
    // Quiet for longer than the interval: the next event is reported at once.
    clock.advance(3600000);
    ASSERT_TRUE(throttle.count(since, total));
    EXPECT_EQ(since, 1u);
    EXPECT_EQ(total, 5u);
}

}  // namespace
