/*
 * Tests Monopoly, a lock that is either unnamed or named. An unnamed lock is a recursive
 * in-process lock owned by one thread; a named lock is shared across processes under a name with
 * separators normalised. Unnamed locks count levels per owning thread and refuse relax from other
 * threads. Named locks count levels per object, may be relaxed by any thread, and are freed whole
 * when destroyed. tryEnforce reports through its closing flag whether the lock is being destroyed,
 * and enforceWithin retries on the installed clock. A temporary lock directory isolates the named
 * locks.
 */
#include "common/Monopoly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ChildLockHolder.h"
#include "support/FakeClock.h"
#include "support/TempLockDir.h"

namespace {

using Ulmaro::Monopoly;

// Runs fn on another thread and returns its result.
template <class Fn>
bool onOtherThread(Fn fn) {
    bool result = false;
    std::thread other([&] { result = fn(); });
    other.join();
    return result;
}

// Whether another thread finds the lock taken.
bool takenByOtherThread(Monopoly& lock) {
    // The result is inverted, so true means the other thread could not take the lock. A successful
    // take is relaxed at once so the probe leaves nothing held.
    return !onOtherThread([&] {
        bool closing = false;
        const bool took = lock.tryEnforce(closing);
        if (took) lock.relax();
        return took;
    });
}

class MonopolyTest : public ::testing::Test {
protected:
    UlmaroTest::TempLockDir lockDir_;
};

TEST_F(MonopolyTest, UnnamedLockIsRecursiveForItsOwner) {
    Monopoly lock;
    EXPECT_FALSE(lock.isNamed());
    EXPECT_TRUE(lock.enforce());
    EXPECT_TRUE(lock.enforce());
    bool closing = true;
    // The owner re-enters through tryEnforce too, giving three levels in all, and closing is
    // cleared.
    EXPECT_TRUE(lock.tryEnforce(closing));
    EXPECT_FALSE(closing);
    EXPECT_TRUE(takenByOtherThread(lock));
    EXPECT_TRUE(lock.relax());
    EXPECT_TRUE(lock.relax());
    EXPECT_TRUE(takenByOtherThread(lock)) << "one level is still taken";
    // The third relax returns the last level, so the lock is free.
    EXPECT_TRUE(lock.relax());
    EXPECT_FALSE(takenByOtherThread(lock));
    EXPECT_TRUE(lock.relax()) << "relaxing a free lock gives nothing back and succeeds";
}

TEST_F(MonopolyTest, UnnamedLockRefusesARelaxFromAnotherThread) {
    Monopoly lock;
    ASSERT_TRUE(lock.enforce());
    // A relax from another thread fails and the level stays taken.
    EXPECT_FALSE(onOtherThread([&] { return lock.relax(); }));
    EXPECT_TRUE(takenByOtherThread(lock));
    EXPECT_TRUE(lock.relax());
    EXPECT_FALSE(takenByOtherThread(lock));
}

TEST_F(MonopolyTest, UnnamedLockSerialisesThreads) {
    Monopoly lock;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.enforce();
                lock.enforce();
                ++counter;
                lock.relax();
                lock.relax();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Each thread takes and releases two levels per round. The unsynchronised counter is exact at
    // 4 × 2000 only if the threads never overlap.
    EXPECT_EQ(counter, 8000);
}

// A clock whose sleeps run a probe, to look at a lock while it waits.
class ProbingClock : public UlmaroTest::FakeClock {
public:
    explicit ProbingClock(std::function<void(int64_t sleeps)> probe)
        : FakeClock(NotYetInstalled{}), probe_(std::move(probe)) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        FakeClock::sleepMilliseconds(milliseconds);
        // The probe runs after each sleep and is given the number of sleeps so far.
        probe_(sleepCount());
    }

private:
    std::function<void(int64_t)> probe_;
};

TEST_F(MonopolyTest, DestroyingAnUnnamedLockReportsClosingToPollers) {
    auto* lock = new Monopoly();
    ASSERT_TRUE(lock->enforce());
    ASSERT_TRUE(lock->enforce());
    bool took = true;
    bool closing = false;
    // The probe polls the dying lock from inside the destructor's sleep; the poll fails and sets
    // closing.
    UlmaroTest::Installed<ProbingClock> clock([&](int64_t) { took = lock->tryEnforce(closing); });
    // Destroyed while this thread still holds two levels: they are given back.
    delete lock;
    EXPECT_FALSE(took);
    EXPECT_TRUE(closing);
    EXPECT_EQ(clock.sleptMilliseconds(), 10) << "a grace time for pollers";
}

struct WithinCase {
    uint64_t milliseconds;
    int64_t sleeps;
};

TEST_F(MonopolyTest, EnforceWithinRetriesEveryTenMilliseconds) {
    UlmaroTest::FakeClock clock;
    Monopoly held("Job");
    ASSERT_TRUE(held.enforce());
    // The sleeps are the milliseconds divided by ten, rounded up: 0 gives 0, 5 gives 1, 25 gives 3
    // and 95 gives 10.
    const std::vector<WithinCase> cases = {{0, 0}, {5, 1}, {25, 3}, {95, 10}};
    for (const WithinCase& c : cases) {
        Monopoly named("Job");
        const int64_t before = clock.sleepCount();
        EXPECT_FALSE(named.enforceWithin(c.milliseconds)) << c.milliseconds;
        EXPECT_EQ(clock.sleepCount() - before, c.sleeps) << c.milliseconds;
    }
    Monopoly unnamed;
    ASSERT_TRUE(unnamed.enforce());
    const int64_t before = clock.sleepCount();
    // Another thread waits out all 95 ms, which is ten sleeps.
    EXPECT_FALSE(onOtherThread([&] { return unnamed.enforceWithin(95); }));
    EXPECT_EQ(clock.sleepCount() - before, 10);
    EXPECT_TRUE(unnamed.enforceWithin(95)) << "the owner enters again at once";
    EXPECT_EQ(clock.sleepCount() - before, 10);
    // Two relaxes match the enforce and the enforceWithin that re-entered.
    unnamed.relax();
    unnamed.relax();
}

TEST_F(MonopolyTest, EnforceWithinSucceedsOnceTheNameIsFree) {
    auto held = std::make_unique<Monopoly>("Job");
    ASSERT_TRUE(held->enforce());
    Monopoly waiting("Job");
    // The holder lets go during the third wait.
    UlmaroTest::Installed<ProbingClock> clock([&](int64_t sleeps) {
        // Resetting destroys the holder and frees the name, so the next retry succeeds after
        // exactly three sleeps.
        if (sleeps == 3) held.reset();
    });
    EXPECT_TRUE(waiting.enforceWithin(1000));
    EXPECT_EQ(clock.sleepCount(), 3);
}

TEST_F(MonopolyTest, NamedLockRefusesASecondHolderInTheProcess) {
    Monopoly first("UlmaroServerService");
    Monopoly second("UlmaroServerService");
    EXPECT_TRUE(first.isNamed());
    EXPECT_TRUE(first.enforce());
    EXPECT_FALSE(second.enforce());
    bool closing = false;
    // tryEnforce returns false for a named lock without trying and leaves closing as it was.
    EXPECT_FALSE(second.tryEnforce(closing)) << "a named lock is never tried";
    EXPECT_FALSE(closing);
    EXPECT_TRUE(first.relax());
    EXPECT_TRUE(second.enforce());
    EXPECT_TRUE(second.relax());
}

TEST_F(MonopolyTest, SeparatorsAndUnderscoresNameTheSameLock) {
    Monopoly slash("logs/a\\b");
    Monopoly backslash("logs\\a/b");
    Monopoly underscore("logs_a_b");
    // Slashes and backslashes become underscores, so all three objects name one lock.
    EXPECT_EQ(slash.getName(), "logs_a_b");
    ASSERT_TRUE(slash.enforce());
    EXPECT_FALSE(backslash.enforce());
    EXPECT_FALSE(underscore.enforce());
    Monopoly other("logs_a_c");
    // A name that differs after normalising is a separate lock.
    EXPECT_TRUE(other.enforce());
}

TEST_F(MonopolyTest, NamedLockCountsLevelsPerObject) {
    Monopoly lock("Job");
    Monopoly rival("Job");
    ASSERT_TRUE(lock.enforce());
    ASSERT_TRUE(lock.enforce());
    EXPECT_TRUE(lock.relax());
    // The rival stays blocked until this object's levels reach zero.
    EXPECT_FALSE(rival.enforce()) << "freed only at the last level";
    EXPECT_TRUE(lock.relax());
    EXPECT_TRUE(rival.enforce());
    EXPECT_TRUE(rival.relax());
    EXPECT_TRUE(rival.relax()) << "relaxing a free lock succeeds";
}

TEST_F(MonopolyTest, EmptyNameCannotBeTaken) {
    Monopoly lock("");
    // An empty name can never be taken, yet relax still succeeds.
    EXPECT_FALSE(lock.enforce());
    EXPECT_TRUE(lock.relax());
}

// Any thread may free a named lock: a lock that only its taker could free
// would stay taken for ever once that thread is gone.
TEST_F(MonopolyTest, NamedLockIsFreedByWhicheverThreadRelaxes) {
    Monopoly lock("EventLog");
    // The lock is taken on another thread and relaxed here.
    ASSERT_TRUE(onOtherThread([&] { return lock.enforce(); }));
    EXPECT_TRUE(lock.relax());
    Monopoly again("EventLog");
    EXPECT_TRUE(again.enforce());
}

TEST_F(MonopolyTest, NamedLockSharedByThreadsKeepsItsCount) {
    Monopoly shared("EventLog");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // All threads share one object. Its level count must take every concurrent enforce
                // and relax so that the name ends free.
                if (!shared.enforce()) ++failures;
                if (!shared.relax()) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    Monopoly after("EventLog");
    EXPECT_TRUE(after.enforce()) << "every level was given back";
}

TEST_F(MonopolyTest, DestroyingANamedLockFreesItWhateverTheLevel) {
    {
        Monopoly lock("Job");
        ASSERT_TRUE(lock.enforce());
        // Two levels are held when the object is destroyed; the destructor frees the name anyway.
        ASSERT_TRUE(lock.enforce());
    }
    Monopoly again("Job");
    EXPECT_TRUE(again.enforce());
}

TEST_F(MonopolyTest, ChildProcessHoldsTheNameUntilItRelaxes) {
    UlmaroTest::ChildLockHolder child("UlmaroServerService");
    ASSERT_TRUE(child.tookLock());
    Monopoly here("UlmaroServerService");
    EXPECT_FALSE(here.enforce());
    UlmaroTest::ChildLockHolder secondChild("UlmaroServerService");
    // While the first child holds the name, a second child is refused.
    EXPECT_FALSE(secondChild.tookLock());
    EXPECT_TRUE(child.relax());
    EXPECT_TRUE(here.enforce());
    UlmaroTest::ChildLockHolder thirdChild("UlmaroServerService");
    // The name now held by this process is refused to a child.
    EXPECT_FALSE(thirdChild.tookLock()) << "now this process holds it";
}

TEST_F(MonopolyTest, NameIsFreeOnceTheHoldingProcessDies) {
    UlmaroTest::ChildLockHolder child("UlmaroServerService");
    ASSERT_TRUE(child.tookLock());
    Monopoly here("UlmaroServerService");
    EXPECT_FALSE(here.enforce());
    // Killing the child frees the name without any relax.
    child.kill();
    EXPECT_TRUE(here.enforce());
}

}  // namespace
