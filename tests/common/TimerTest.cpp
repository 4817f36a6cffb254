/*
 * Tests Timer expiry, sleepMilliseconds, waitSeconds and TickTimer against FakeClock, which
 * supplies the wall, monotonic and tick readings and counts sleeps. A subclass steps the wall
 * clock back during a wait to show that waitSeconds still ends in bounded time. The tick tests
 * cover a 32-bit counter wrapping and being read from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/DateTime.h"
#include "common/Sleep.h"
#include "common/TickTimer.h"
#include "common/Timer.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"

using namespace Ulmaro;
using UlmaroTest::FakeClock;

// A new Timer reports expiry only once the clock is in a later second: from x.500, x.999 is not
// expired but x+1.000 is. After setExpiry at x+1 for 60 s, x+61.000 is still not expired and
// x+62.000 is.
TEST(TimerTest, ExpiresOnlyAfterTheExpirySecond) {
    FakeClock clock(1700000000500LL);
    Timer timer;
    EXPECT_FALSE(timer.isExpired());
    clock.advance(499);
    EXPECT_FALSE(timer.isExpired());
    clock.advance(1);
    EXPECT_TRUE(timer.isExpired());

    timer.setExpiry(DateTime() + TimeSpan(60));
    clock.advance(60000);
    EXPECT_FALSE(timer.isExpired());
    clock.advance(1000);
    EXPECT_TRUE(timer.isExpired());
}

TEST(TimerTest, SleepGoesThroughTheClock) {
    FakeClock clock;
    sleepMilliseconds(250);
    EXPECT_EQ(clock.sleptMilliseconds(), 250);
    EXPECT_EQ(clock.sleepCount(), 1);
}

TEST(TimerTest, WaitSecondsCountsFromTheCurrentSecond) {
    // 2 seconds from x.750 end at x+2.000: 1.25 s of waiting.
    FakeClock clock(1700000000750LL);
    const int64_t before = clock.monotonicMilliseconds();
    waitSeconds(2);
    const int64_t waited = clock.monotonicMilliseconds() - before;
    EXPECT_GE(waited, 1250);
    EXPECT_LT(waited, 1250 + 20);
    EXPECT_GT(clock.sleepCount(), 1);  // short sleeps, not one long one
    EXPECT_EQ(clock.realtimeSeconds(), 1700000002);

    const int64_t sleeps = clock.sleepCount();
    // Zero and negative counts return without sleeping.
    waitSeconds(0);
    waitSeconds(-3);
    EXPECT_EQ(clock.sleepCount(), sleeps);
}

namespace {

// A wall clock that steps back an hour at the first look after the wait began.
class SteppingBackClock : public FakeClock {
public:
    SteppingBackClock() : FakeClock(NotYetInstalled{}) {}
    int64_t realtimeMilliseconds() override {
        const int64_t now = FakeClock::realtimeMilliseconds();
        if (++reads_ == 2) setRealtime(now - 3600000);
        return FakeClock::realtimeMilliseconds();
    }

private:
    int reads_ = 0;
};

}  // namespace

TEST(TimerTest, WaitSecondsEndsWhenTheWallClockStepsBack) {
    UlmaroTest::Installed<SteppingBackClock> clock;
    const int64_t before = clock.monotonicMilliseconds();
    waitSeconds(2);
    // The wait ends within the 2000 ms it would take without the step, not an hour later.
    EXPECT_LE(clock.monotonicMilliseconds() - before, 2000);
    EXPECT_GE(clock.monotonicMilliseconds() - before, 1980);
}

TEST(TimerTest, TicksCarryOnPastTheWrap) {
    FakeClock clock(0, 0, 1000);
    TickTimer timer;
    const uint64_t first = timer.ticks();
    // A value near the 32-bit limit followed by a small one stands for one wrap of the counter.
    clock.setTicks(4294967000U);
    const uint64_t beforeWrap = timer.ticks();
    EXPECT_GE(beforeWrap, first);
    clock.setTicks(100);
    const uint64_t afterWrap = timer.ticks();
    // The step counted across the wrap is 100 + 295 = 395.
    EXPECT_EQ(afterWrap - beforeWrap, 100 + 4294967295ULL - 4294967000ULL);
    // Another object shares the state; the same reading counts no new wrap.
    TickTimer other;
    EXPECT_EQ(other.ticks(), afterWrap);
}

TEST(TimerTest, TicksFromManyThreadsNeverCountAFalseWrap) {
    FakeClock clock(0, 0, 10);
    TickTimer timer;
    const uint64_t start = timer.ticks();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&clock] {
            TickTimer mine;
            for (int n = 0; n < 2000; ++n) {
                clock.advance(1);
                mine.ticks();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads each advance the clock by 1 two thousand times, 8000 in all; a falsely counted
    // wrap would add about 2^32.
    EXPECT_EQ(timer.ticks() - start, 8000u);
}
