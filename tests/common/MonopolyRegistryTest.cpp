#include "common/MonopolyRegistry.h"

#include <gtest/gtest.h>

#include <memory>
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
        Monopoly probe(name);
        return probe.enforce();
    }

    // Runs fn on a thread that has ended when this returns; gives its id.
    template <class Fn>
    static uint32_t runThread(Fn fn) {
        uint32_t id = 0;
        std::thread worker([&] {
            id = Ulmaro::Platform::currentThreadId();
            fn();
        });
        worker.join();
        EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(id));
        return id;
    }

    UlmaroTest::TempLockDir lockDir_;
    UlmaroTest::FakeClock clock_;
    MonopolyRegistry registry_;
};

TEST_F(MonopolyRegistryTest, NameIsHeldOnceInTheProcessAndOnTheMachine) {
    EXPECT_TRUE(registry_.monopolize("nightly"));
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
    EXPECT_TRUE(registry_.releaseThread(12345678));
    EXPECT_FALSE(isFree("a"));
}

// Whoever releases a name frees it: the taker may be long gone.
TEST_F(MonopolyRegistryTest, AnyThreadReleasesAName) {
    runThread([&] { EXPECT_TRUE(registry_.monopolize("backup")); });
    EXPECT_FALSE(isFree("backup"));
    EXPECT_TRUE(registry_.release("backup"));
    EXPECT_TRUE(isFree("backup"));
}

TEST_F(MonopolyRegistryTest, ReleaseThreadFreesOnlyThatThreadsNames) {
    ASSERT_TRUE(registry_.monopolize("mine"));
    const uint32_t worker = runThread([&] {
        EXPECT_TRUE(registry_.monopolize("first"));
        EXPECT_TRUE(registry_.monopolize("second"));
    });
    EXPECT_TRUE(registry_.releaseThread(worker));
    EXPECT_TRUE(isFree("first"));
    EXPECT_TRUE(isFree("second"));
    EXPECT_FALSE(isFree("mine"));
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
