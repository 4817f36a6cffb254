/*
 * Tests ConnectionThreads, a pool that runs each job on an idle thread when one is free, starts a
 * new thread while under the bound passed with the job, and otherwise queues the job. retireIdle
 * ends threads that have waited a keep time, on the fixture's fake clock, since it first found
 * them waiting. Each test gets a fresh pool with the connection stack size, a keep time of 10000
 * and at most 2 kept threads. Ran records which kernel thread ran each job so reuse can be
 * counted, and Gate parks jobs to hold threads busy. Jobs run on other threads, so every wait
 * polls with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "network/ConnectionThreads.h"
#include "platform/ThreadControl.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"

using Ulmaro::ConnectionThreads;
using UlmaroTest::eventually;

namespace {

constexpr size_t kStack = Ulmaro::Platform::ThreadControl::kConnectionStackBytes;
// Keep time in the fake clock's units; the tests step to kKeep - 1 and then one more, to land on
// the boundary where a waiting thread is retired.
constexpr int64_t kKeep = 10000;

// Holds the jobs that pass it until it opens.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> hold(mutex_);
        // Counted before blocking and never decremented, so waiting() tells how many jobs have
        // reached the gate, including ones already let through.
        ++waiting_;
        // The predicate lets a job pass at once if open() came first, and guards against spurious
        // wakeups.
        opened_.wait(hold, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    int waiting() {
        std::lock_guard<std::mutex> hold(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};

// The threads the jobs ran on, by the kernel's ids.
class Ran {
public:
    ConnectionThreads::Job job(Gate* gate = nullptr) {
        // Captures this and the gate by pointer, so both must outlive the job. The thread is
        // recorded only after the gate, so a gated job shows in count() only once released.
        return [this, gate] {
            if (gate != nullptr) gate->pass();
            std::lock_guard<std::mutex> hold(mutex_);
            threads_.push_back(Ulmaro::Platform::currentThreadId());
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_.size();
    }
    size_t distinctThreads() {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::set<uint32_t>(threads_.begin(), threads_.end()).size();
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> threads_;
};

class ConnectionThreadsTest : public ::testing::Test {
protected:
    // No thread of a test waits on after it.
    ~ConnectionThreadsTest() override {
        if (pool_) pool_->close();
    }
    // The pool ends once its threads let go of it: whether every one has.
    bool allThreadsGone() {
        // Drops the test's own reference; gone_ expires only once the pool's threads have released
        // theirs as well.
        pool_.reset();
        return eventually([this] { return gone_.expired(); });
    }

    UlmaroTest::FakeClock clock_;
    std::shared_ptr<ConnectionThreads> pool_ = std::make_shared<ConnectionThreads>(kStack, kKeep, 2);
    const std::weak_ptr<ConnectionThreads> gone_ = pool_;
    Ran ran_;
};

TEST_F(ConnectionThreadsTest, AThreadThatEndedItsJobRunsTheNextOne) {
    for (size_t n = 1; n <= 3; ++n) {
        pool_->run(ran_.job(), 10);
        // Waiting for the thread to be idle again before the next run makes the pool reuse it
        // rather than start another.
        ASSERT_TRUE(eventually([&] { return ran_.count() == n && pool_->idleCount() == 1; }));
    }
    EXPECT_EQ(ran_.distinctThreads(), 1u);
    EXPECT_EQ(pool_->threadCount(), 1u);
}

TEST_F(ConnectionThreadsTest, AWaitingThreadEndsAtTheKeepTimeAfterItWasFoundWaiting) {
    pool_->run(ran_.job(), 10);
    ASSERT_TRUE(eventually([&] { return pool_->idleCount() == 1; }));
    // Found waiting now: the keep time runs from here.
    EXPECT_EQ(pool_->retireIdle(), 0u);
    clock_.advance(kKeep - 1);
    EXPECT_EQ(pool_->retireIdle(), 0u);
    EXPECT_EQ(pool_->idleCount(), 1u);
    clock_.advance(1);
    // At exactly kKeep it is retired, and retireIdle returns how many threads it ended.
    EXPECT_EQ(pool_->retireIdle(), 1u);
    EXPECT_EQ(pool_->threadCount(), 0u);
    EXPECT_TRUE(allThreadsGone());
}

TEST_F(ConnectionThreadsTest, AThreadUsedAgainWaitsItsKeepTimeAfresh) {
    pool_->run(ran_.job(), 10);
    ASSERT_TRUE(eventually([&] { return pool_->idleCount() == 1; }));
    pool_->retireIdle();
    clock_.advance(kKeep - 1);
    pool_->run(ran_.job(), 10);
    ASSERT_TRUE(eventually([&] { return ran_.count() == 2 && pool_->idleCount() == 1; }));
    clock_.advance(1);
    // Reuse cleared the earlier stamp: this call finds the thread waiting afresh, so its keep time
    // restarts here, although kKeep has passed since the first stamp.
    EXPECT_EQ(pool_->retireIdle(), 0u);
    clock_.advance(kKeep);
    EXPECT_EQ(pool_->retireIdle(), 1u);
}

TEST_F(ConnectionThreadsTest, AtItsBoundAJobWaitsForTheNextThreadToComeFree) {
    Gate gate;
    pool_->run(ran_.job(&gate), 1);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    // The gated job already fills the bound of 1, so this job is queued instead of starting a
    // second thread.
    pool_->run(ran_.job(), 1);
    EXPECT_EQ(pool_->threadCount(), 1u);
    EXPECT_EQ(ran_.count(), 0u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran_.count() == 2 && pool_->idleCount() == 1; }));
    EXPECT_EQ(ran_.distinctThreads(), 1u);
}

TEST_F(ConnectionThreadsTest, OnlySoManyWaitAndNoneBeyondABoundLoweredMeanwhile) {
    Gate gate;
    for (int n = 0; n < 4; ++n) pool_->run(ran_.job(&gate), 10);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 4; }));
    EXPECT_EQ(pool_->threadCount(), 4u);
    gate.open();
    // Two are kept (the pool's most), the others end.
    ASSERT_TRUE(eventually([&] { return ran_.count() == 4 && pool_->threadCount() == 2; }));
    EXPECT_EQ(pool_->idleCount(), 2u);

    Gate second;
    pool_->run(ran_.job(&second), 10);
    pool_->run(ran_.job(&second), 10);
    ASSERT_TRUE(eventually([&] { return second.waiting() == 2; }));
    // The bound is 1 now: the threads over it end with their jobs.
    pool_->run(ran_.job(&second), 1);
    second.open();
    ASSERT_TRUE(eventually([&] { return ran_.count() == 7 && pool_->threadCount() == 1; }));
    EXPECT_EQ(pool_->idleCount(), 1u);
}

TEST_F(ConnectionThreadsTest, CloseEndsTheWaitingThreadsAndTheBusyOnesAfterTheirJobs) {
    Gate gate;
    pool_->run(ran_.job(), 10);
    ASSERT_TRUE(eventually([&] { return pool_->idleCount() == 1; }));
    pool_->run(ran_.job(&gate), 10);
    pool_->run(ran_.job(&gate), 10);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
    pool_->close();
    // Close ends the idle thread at once; the two gated ones are still running their jobs.
    EXPECT_EQ(pool_->idleCount(), 0u);
    // A job after the close still runs, on a thread that ends after it.
    pool_->run(ran_.job(), 10);
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran_.count() == 4; }));
    EXPECT_TRUE(eventually([&] { return pool_->threadCount() == 0; }));
    EXPECT_TRUE(allThreadsGone());
}

}  // namespace
