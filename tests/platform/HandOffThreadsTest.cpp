#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/HandOffThreads.h"

namespace {

using Ulmaro::Platform::HandOffThreads;

TEST(HandOffThreadsTest, PiecesOneAfterAnotherRunOnOneKeptThreadNotTheCallers) {
    HandOffThreads threads("test-handoff", 4);
    std::set<std::thread::id> ran;
    for (int n = 0; n < 5; ++n) threads.run([&] { ran.insert(std::this_thread::get_id()); });
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(*ran.begin(), std::this_thread::get_id());
    EXPECT_EQ(threads.threads(), 1u);
}

// Pieces that wait for each other all run at once: none waits for a busy
// thread. Once they are done, only the kept threads stay.
TEST(HandOffThreadsTest, APieceThatWaitsHoldsUpNoOtherAndOnlyTheKeptThreadsStay) {
    struct Case {
        int atOnce;
        size_t keptIdle;
        size_t staying;
    };
    const Case cases[] = {{6, 2, 2}, {3, 8, 3}, {4, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.atOnce << " at once, " << c.keptIdle << " kept");
        HandOffThreads threads("test-handoff", c.keptIdle);
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int metTheOthers = 0;
        bool gaveUp = false;
        std::vector<std::thread> callers;
        for (int n = 0; n < c.atOnce; ++n) {
            callers.emplace_back([&] {
                threads.run([&] {
                    std::unique_lock<std::mutex> hold(mutex);
                    ++started;
                    changed.notify_all();
                    // A bound never reached when every piece has a thread;
                    // once one piece gave up, the others need not wait.
                    if (changed.wait_for(hold, std::chrono::seconds(20),
                                         [&] { return started == c.atOnce || gaveUp; })) {
                        if (!gaveUp) ++metTheOthers;
                    } else {
                        gaveUp = true;
                        changed.notify_all();
                    }
                });
            });
        }
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(metTheOthers, c.atOnce);
        EXPECT_EQ(threads.threads(), c.staying);
        // A kept thread takes the next piece; without one a new thread does.
        bool ran = false;
        threads.run([&] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_EQ(threads.threads(), c.staying);
    }
}

}  // namespace
