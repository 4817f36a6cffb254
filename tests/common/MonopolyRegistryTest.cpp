/*
 * Tests MonopolyRegistry, which takes named Monopoly locks for the calling thread and remembers
 * which thread holds each name. A name is held once in the process and on the machine, so a second
 * take fails even for its holder. release frees a name only when called by its taker,
 * releaseThread frees the names of one thread once it is gone, and releaseEndedThreads frees the
 * names of every ended thread. Destroying the registry frees all names. The fixture supplies a
 * temporary lock directory and a FakeClock.
 */
#include "common/MonopolyRegistry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ChildLockHolder.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/TempLockDir.h"
#include "support/ThreadEnd.h"

namespace {

using Ulmaro::Monopoly;
using Ulmaro::MonopolyRegistry;

class MonopolyRegistryTest : public ::testing::Test {
protected:
    // Whether the name is free on the machine: another holder can take it.
    static bool isFree(const std::string& name) {
        // The probe succeeds only if nobody holds the name. It is destroyed on return, which frees
        // what it took.
        Monopoly probe(name);
        return probe.enforce();
    }

    // Runs fn on a thread that has ended when this returns; gives its id.
    template <class Fn>
    static uint32_t runThread(Fn fn) {
        uint32_t id = 0;
        std::thread worker([&] {
            // The id is read on the worker itself, so it is the id the registry records for that
            // thread.
            id = Ulmaro::Platform::currentThreadId();
            fn();
        });
        worker.join();
        // Waiting until the thread is gone lets later sweeps treat it as ended.
        EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(id));
        return id;
    }

    UlmaroTest::TempLockDir lockDir_;
    UlmaroTest::FakeClock clock_;
    MonopolyRegistry registry_;
};

TEST_F(MonopolyRegistryTest, NameIsHeldOnceInTheProcessAndOnTheMachine) {
    EXPECT_TRUE(registry_.monopolize("nightly"));
    // A Monopoly counts levels, but the registry refuses a repeated take even by the holder.
    EXPECT_FALSE(registry_.monopolize("nightly")) << "also for the thread that holds it";
    EXPECT_FALSE(isFree("nightly"));
    bool otherThread = true;
    runThread([&] { otherThread = registry_.monopolize("nightly"); });
    EXPECT_FALSE(otherThread);
    EXPECT_TRUE(registry_.release("nightly"));
    EXPECT_TRUE(isFree("nightly"));
    EXPECT_TRUE(registry_.monopolize("nightly"));
}

TEST_F(MonopolyRegistryTest, NameHeldByAnotherProcessIsRefused) {
    UlmaroTest::ChildLockHolder child("nightly");
    ASSERT_TRUE(child.tookLock());
    EXPECT_FALSE(registry_.monopolize("nightly"));
    EXPECT_TRUE(child.relax());
    EXPECT_TRUE(registry_.monopolize("nightly"));
}

TEST_F(MonopolyRegistryTest, ReleasingAnUnknownNameChangesNothing) {
    ASSERT_TRUE(registry_.monopolize("a"));
    EXPECT_TRUE(registry_.release("b"));
    // Unknown names and thread ids still return true, and a stays held.
    EXPECT_TRUE(registry_.releaseThread(12345678));
    EXPECT_FALSE(isFree("a"));
}

// Only the holder frees a name with release: a run given up by force that
// wakes later must not free the name another run holds now.
TEST_F(MonopolyRegistryTest, OnlyTheHolderReleasesAName) {
    ASSERT_TRUE(registry_.monopolize("job-lock"));
    bool released = true;
    runThread([&] { released = registry_.release("job-lock"); });
    EXPECT_FALSE(released);
    EXPECT_FALSE(isFree("job-lock"));
    EXPECT_TRUE(registry_.release("job-lock"));
    EXPECT_TRUE(isFree("job-lock"));

    runThread([&] { EXPECT_TRUE(registry_.monopolize("backup")); });
    // The taker was another thread, now ended, so release from here fails; only the sweep of ended
    // threads frees backup.
    EXPECT_FALSE(registry_.release("backup")) << "the taker is gone, but the sweep frees its names, not others";
    EXPECT_FALSE(isFree("backup"));
    EXPECT_TRUE(registry_.releaseEndedThreads());
    EXPECT_TRUE(isFree("backup"));
}

// Run A is ended by force but runs on; its names stay held until it is gone,
// so run B cannot take "job-lock" while A may still work under it.
TEST_F(MonopolyRegistryTest, AThreadThatRunsOnKeepsItsNamesUntilItIsGone) {
    std::mutex mutex;
    std::condition_variable changed;
    bool took = false;
    bool wake = false;
    bool releasedByA = false;
    uint32_t a = 0;
    std::thread runA([&] {
        std::unique_lock<std::mutex> lock(mutex);
        a = Ulmaro::Platform::currentThreadId();
        took = registry_.monopolize("job-lock");
        changed.notify_all();
        changed.wait(lock, [&] { return wake; });
        releasedByA = registry_.release("job-lock");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return took; });
    }
    // The cron gives A up.
    EXPECT_TRUE(registry_.releaseThread(a));
    EXPECT_TRUE(registry_.releaseEndedThreads());
    EXPECT_FALSE(isFree("job-lock"));
    bool tookB = true;
    runThread([&] { tookB = registry_.monopolize("job-lock"); });
    EXPECT_FALSE(tookB) << "run B must wait until A is gone";
    {
        std::lock_guard<std::mutex> lock(mutex);
        wake = true;
    }
    changed.notify_all();
    runA.join();
    // A can still release the name it took itself after being given up.
    EXPECT_TRUE(releasedByA) << "A still frees its own name";
    EXPECT_TRUE(isFree("job-lock"));
}

TEST_F(MonopolyRegistryTest, ReleaseThreadFreesOnlyThatThreadsNames) {
    ASSERT_TRUE(registry_.monopolize("mine"));
    const uint32_t worker = runThread([&] {
        EXPECT_TRUE(registry_.monopolize("first"));
        EXPECT_TRUE(registry_.monopolize("second"));
    });
    // The worker has already ended, so releaseThread frees both of its names.
    EXPECT_TRUE(registry_.releaseThread(worker));
    EXPECT_TRUE(isFree("first"));
    EXPECT_TRUE(isFree("second"));
    EXPECT_FALSE(isFree("mine"));
    // This thread's own name stays held, and taking it again is refused.
    EXPECT_FALSE(registry_.monopolize("mine"));
}

TEST_F(MonopolyRegistryTest, EndedThreadsLoseTheirNames) {
    ASSERT_TRUE(registry_.monopolize("alive"));
    runThread([&] {
        EXPECT_TRUE(registry_.monopolize("job-a"));
        EXPECT_TRUE(registry_.monopolize("job-b"));
    });
    EXPECT_FALSE(isFree("job-a"));
    EXPECT_TRUE(registry_.releaseEndedThreads());
    bool tookBoth = false;
    // After the sweep, a new thread can take both names.
    runThread([&] { tookBoth = registry_.monopolize("job-a") && registry_.monopolize("job-b"); });
    EXPECT_TRUE(tookBoth);
    EXPECT_FALSE(isFree("alive")) << "a running thread keeps its names";
    EXPECT_FALSE(registry_.monopolize("alive"));
}

TEST_F(MonopolyRegistryTest, DestroyingTheRegistryFreesEveryName) {
    {
        MonopolyRegistry registry;
        ASSERT_TRUE(registry.monopolize("x"));
        runThread([&] { EXPECT_TRUE(registry.monopolize("y")); });
    }
    EXPECT_TRUE(isFree("x"));
    EXPECT_TRUE(isFree("y"));
}

}  // namespace
