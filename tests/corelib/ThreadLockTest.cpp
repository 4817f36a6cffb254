/*
 * Tests the nesting ThreadLock and the TimedLockGuard that times it. A fake clock that moves on by
 * one step per monotonic reading makes the measured waiting and holding times exact, so
 * reportLockTiming's warning and detail lines can be checked for each step and debug level. The
 * other tests cover nesting counts, ownership across threads and exclusion under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corelib/ThreadLock.h"
#include "corelib/TimedLockGuard.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace UlmaroCorelib;

namespace {

// Every monotonic reading moves the clock on by a fixed step, so a guard
// waits and holds exactly one step.
class SteppingClock : public UlmaroTest::FakeClock {
public:
    explicit SteppingClock(int64_t step) : FakeClock(NotYetInstalled{}), step_(step) {}
    int64_t monotonicMilliseconds() override {
        // The reading is taken before advancing, so consecutive readings differ by exactly one
        // step.
        const int64_t now = FakeClock::monotonicMilliseconds();
        advance(step_);
        return now;
    }

private:
    const int64_t step_;
};

}  // namespace

TEST(CoreThreadLock, NestsOnOneThread) {
    ThreadLock lock;
    // Unlocking a lock nobody holds returns false and leaves the count alone.
    EXPECT_FALSE(lock.unlock());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.lock());
    EXPECT_EQ(lock.getCount(), 3u);
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());
    // Ownership stays until the count drops to zero, here only after the third unlock.
    EXPECT_NE(lock.getOwner(), 0u);
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(lock.getOwner(), 0u);
    EXPECT_FALSE(lock.unlock());
}

TEST(CoreThreadLock, OtherThreadsNeitherTakeNorReleaseAHeldLock) {
    ThreadLock lock;
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    bool tried = true;
    bool released = true;
    std::thread other([&] {
        // lock(false) only tries, so it returns false instead of blocking while the main thread
        // holds the lock, and this non-owner's unlock leaves the count at 2.
        tried = lock.lock(false);
        released = lock.unlock();
    });
    other.join();
    EXPECT_FALSE(tried);
    EXPECT_FALSE(released);
    EXPECT_EQ(lock.getCount(), 2u);
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.unlock());

    std::thread after([&] {
        // Once the lock is fully released, another thread can take it and drop it.
        tried = lock.lock(false);
        released = lock.unlock();
    });
    after.join();
    EXPECT_TRUE(tried);
    EXPECT_TRUE(released);
}

TEST(CoreThreadLock, DestroyingALockHeldByItsOwnerReleasesIt) {
    auto* lock = new ThreadLock;
    ASSERT_TRUE(lock->lock());
    ASSERT_TRUE(lock->lock());
    // The test passes when deleting a lock held twice by the deleting thread returns normally.
    delete lock;  // a held std::mutex destroyed would be undefined
}

TEST(CoreThreadLock, CountsExactlyUnderContention) {
    ThreadLock lock;
    int64_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The total is a plain integer guarded only by the lock, so reaching 4 × 2000 =
                // 8000 shows no increment was lost; the nested lock checks that the guard copes
                // with nesting.
                LockTiming timing;
                TimedLockGuard guard(lock, timing);
                lock.lock();  // nested inside the guard
                ++total;
                lock.unlock();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(total, 8000);
    EXPECT_EQ(lock.getOwner(), 0u);
}

TEST(CoreTimedLockGuard, MeasuresWaitingAndHoldingOnTheClock) {
    UlmaroTest::Installed<SteppingClock> clock(600);
    ThreadLock lock;
    LockTiming timing;
    {
        TimedLockGuard guard(lock, timing);
        EXPECT_NE(lock.getOwner(), 0u);
    }
    EXPECT_EQ(lock.getOwner(), 0u);
    // With a 600 ms step, waiting and holding each span one reading interval, so both come out as
    // 600.
    EXPECT_EQ(timing.getLockingMs(), 600.0L);
    EXPECT_EQ(timing.getLockedMs(), 600.0L);
}

TEST(CoreTimedLockGuard, ReportsLongWaitsAndAtLevelFiveBothTimes) {
    // A warning needs a wait of more than 500 ms and appears at levels 1, 4 and 5 but not at 0;
    // level 5 adds the detail line whatever the wait.
    const struct {
        int64_t step;
        int32_t debugLevel;
        bool warning;
        bool details;
    } cases[] = {
        {600, 1, true, false}, {500, 4, false, false}, {600, 4, true, false},
        {600, 5, true, true},  {500, 5, false, true},  {600, 0, false, false},
    };
    for (const auto& c : cases) {
        UlmaroTest::Installed<SteppingClock> clock(c.step);
        UlmaroTest::LogCapture capture(c.debugLevel);
        ThreadLock lock;
        LockTiming timing;
        { TimedLockGuard guard(lock, timing); }
        const auto unit = capture.makeUnit(3);
        // Lines logged while making the unit are dropped, so only the report's own lines are
        // compared.
        capture.clear();
        reportLockTiming(timing, "ServerFunctions::addClientInfo", unit);
        const std::string step = std::to_string(c.step);
        std::vector<std::string> expected;
        if (c.warning) {
            expected.push_back("WARNING (ServerFunctions::addClientInfo): Locking took more than 500 ms: " + step);
        }
        if (c.details) {
            expected.push_back("ServerFunctions::addClientInfo: Locking took ca. " + step +
                               " ms and locked time was ca. " + step + " ms");
        }
        EXPECT_EQ(capture.debugLines(5), expected) << c.step << " at level " << c.debugLevel;
    }
    // A null logger unit must be accepted even for a wait long enough to warn.
    LockTiming timing;
    timing.waitingTicks = 900;
    reportLockTiming(timing, "nobody", Ulmaro::SmartPointer<Ulmaro::LoggerUnit>());
}
