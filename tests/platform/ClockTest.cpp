/*
 * Checks the platform clock: the system clock gives plausible wall and steady readings, and a
 * FakeClock stands in as the current clock while it lives, moving both of its times on each sleep,
 * then gives the system clock back once it is destroyed.
 */
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "support/FakeClock.h"

using namespace Ulmaro::Platform;

TEST(ClockTest, SystemClockReadsSensibleValues) {
    SystemClock system;
    EXPECT_GT(system.realtimeMilliseconds(), 1600000000000LL);
    const int64_t before = system.monotonicMilliseconds();
    system.sleepMilliseconds(2);
    EXPECT_GE(system.monotonicMilliseconds() - before, 2);
    // Both steady counts are the same clock.
    const int64_t micros = system.monotonicMicroseconds();
    // micros is read first, so a later millisecond reading can only be equal to it or ahead of it.
    EXPECT_LE(micros / 1000 - system.monotonicMilliseconds(), 0);
    EXPECT_GE(micros / 1000, before + 2);
}

TEST(ClockTest, InstalledFakeClockReplacesAndRestores) {
    {
        UlmaroTest::FakeClock fake(5000, 100, 7);
        EXPECT_EQ(&currentClock(), &fake);
        EXPECT_EQ(currentClock().realtimeSeconds(), 5);
        currentClock().sleepMilliseconds(1500);
        EXPECT_EQ(currentClock().realtimeMilliseconds(), 6500);
        EXPECT_EQ(currentClock().monotonicMilliseconds(), 1600);
        EXPECT_EQ(fake.sleptMilliseconds(), 1500);
    }
    EXPECT_NE(dynamic_cast<SystemClock*>(&currentClock()), nullptr);
}

TEST(ClockTest, SecondsRoundTowardsMinusInfinity) {
    UlmaroTest::FakeClock fake(-1, 0, 0);
    // Minus one millisecond gives minus one second, where truncation would give zero.
    EXPECT_EQ(currentClock().realtimeSeconds(), -1);
}
