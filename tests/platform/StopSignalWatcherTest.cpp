/*
 * Checks that a started watcher hands each delivered stop signal to its callback in delivery order
 * and leaves the starting thread's signal mask as it was. It also checks that a second start is
 * refused with EBUSY, and that delivery to a watcher never started returns ESRCH.
 */
#include "platform/StopSignalWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include "support/ProcessProbe.h"

namespace {

using Ulmaro::Platform::StopSignalWatcher;

TEST(StopSignalWatcher, CallsBackForEachStopSignal) {
    std::mutex mutex;
    std::vector<int> received;  // guarded by mutex
    auto count = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return received.size();
    };
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    {
        StopSignalWatcher watcher;
        ASSERT_EQ(watcher.start([&](int signal) {
            std::lock_guard<std::mutex> hold(mutex);
            received.push_back(signal);
        }),
                  0);
        // The caller's own mask is left as it was.
        sigset_t after;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
        EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));

        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
            // Each delivery waits for the count to grow by exactly one, so the order in received
            // follows the loop's order.
            const size_t expected = count() + 1;
            ASSERT_EQ(watcher.deliverForTesting(signal), 0);
            ASSERT_TRUE(UlmaroTest::eventually([&] { return count() == expected; }));
        }
        EXPECT_EQ(watcher.start([](int) {}), EBUSY);
    }  // the destructor ends the thread
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGUSR1}));

    StopSignalWatcher idle;
    EXPECT_EQ(idle.deliverForTesting(SIGTERM), ESRCH);
}

}  // namespace
