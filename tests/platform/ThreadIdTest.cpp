/*
 * Checks that currentThreadId gives each thread its own id, with the process id for the main
 * thread. It also checks that isThreadAlive reports ids of this process's live threads only.
 */
#include "platform/ThreadId.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/ThreadEnd.h"

namespace {

using Ulmaro::Platform::currentThreadId;
using Ulmaro::Platform::isThreadAlive;

TEST(ThreadIdTest, EachThreadHasItsOwnIdWhichDiesWithIt) {
    const uint32_t mainId = currentThreadId();
    EXPECT_EQ(mainId, static_cast<uint32_t>(::getpid())) << "the main thread's id is the process id";
    EXPECT_TRUE(isThreadAlive(mainId));

    uint32_t workerId = 0;
    bool aliveInside = false;
    std::thread worker([&] {
        workerId = currentThreadId();
        aliveInside = isThreadAlive(workerId);
    });
    worker.join();
    EXPECT_NE(workerId, mainId);
    EXPECT_TRUE(aliveInside);
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(workerId));
}

TEST(ThreadIdTest, IdsOutsideThisProcessAreNotAlive) {
    EXPECT_FALSE(isThreadAlive(0));
    // Pid 1 exists but belongs to another process, so alive must mean alive within this process.
    EXPECT_FALSE(isThreadAlive(1)) << "init is not a thread of this process";
    EXPECT_FALSE(isThreadAlive(0xFFFFFFFFu));
}

}  // namespace
