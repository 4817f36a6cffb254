#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Futex.h"

using Ulmaro::Platform::systemFutex;

namespace {

// Waiters sleep until the word changes and they are woken; a word that
// differs already is never waited on.
TEST(FutexTest, WaitersReturnOnceTheWordChangedAndTheyAreWoken) {
    std::atomic<int> word{0};
    systemFutex().wait(word, 1);
    std::atomic<int> awake{0};
    std::vector<std::thread> waiters;
    for (int n = 0; n < 4; ++n) {
        waiters.emplace_back([&] {
            while (word.load() == 0) systemFutex().wait(word, 0);
            ++awake;
        });
    }
    word.store(1);
    systemFutex().wakeAll(word);
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(awake.load(), 4);
}

// A bounded wait says whether it was woken or the time ran out; a word that
// differs already is no wait at all, whatever the bound.
TEST(FutexTest, ABoundedWaitTellsATimeOut) {
    std::atomic<int> word{0};
    EXPECT_FALSE(systemFutex().waitFor(word, 0, 0));
    EXPECT_TRUE(systemFutex().waitFor(word, 1, 60 * 60 * 1000));
}

}  // namespace
