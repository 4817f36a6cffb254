/*
 * Exercises ThreadControl, the block a worker started through ThreadControl::start runs under. The
 * test thread posts stops, forced ends, interrupts, suspends and resumes, and the worker's sleeps
 * through currentClock() answer them. Most tests finish by polling hasEnded with eventually,
 * because the worker runs on its own thread. StopShield keeps a sleep from being cut, and
 * ThreadWakeUp registers a callback that a forced end runs. Threads not started this way sleep
 * plainly and ignore wake-ups.
 */
#include "platform/ThreadControl.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/Clock.h"
#include "platform/StopShield.h"
#include "platform/ThreadId.h"
#include "platform/ThreadWakeUp.h"
#include "support/ProcessProbe.h"

namespace {

using Ulmaro::Platform::currentClock;
using Ulmaro::Platform::StopShield;
using Ulmaro::Platform::ThreadControl;
using Ulmaro::Platform::ThreadWakeUp;
using UlmaroTest::eventually;

// Milliseconds on the monotonic clock since start, used to tell a cut sleep from one that ran its
// full ten minutes.
int64_t elapsedSince(int64_t start) { return currentClock().monotonicMilliseconds() - start; }

// The sleeps below ask for ten minutes: a worker that ends while they last
// had them cut short. How long the woken worker takes to run is not asked;
// only that it ends, waited for within a bound the sleeps far exceed (and
// below ctest's time-out, so that a sleep left uncut fails the test).
constexpr uint32_t kLongSleepMs = 600000;
constexpr int32_t kEndsWithinMs = 240000;

// Polls every 10 ms for up to four minutes. It returns true once the worker's thread has ended,
// and false if the bound passes first.
bool endsWhileItsSleepsLast(const std::shared_ptr<ThreadControl>& control) {
    return eventually([&] { return control->hasEnded(); }, kEndsWithinMs, 10);
}

// A worker that sleeps once when go is set and then sets passed, so a test
// can suspend it first and see it park in that sleep.
int startParkingWorker(const std::shared_ptr<ThreadControl>& control, std::atomic<bool>& go, std::atomic<bool>& passed) {
    // The lambda holds go and passed by reference, so both must outlive the worker; each caller
    // waits for hasEnded before they leave scope.
    return ThreadControl::start(control, [&go, &passed] {
        while (!go) std::this_thread::yield();
        currentClock().sleepMilliseconds(0);
        passed = true;
        return 0;
    });
}

TEST(ThreadControlTest, StartPublishesTheIdAndBindsTheBlockToTheThread) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<ThreadControl*> seen{nullptr};
    std::atomic<uint32_t> seenId{0};
    std::atomic<bool> release{false};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       // Read inside the worker: current() yields the block start
                                       // was given there, while on the test thread it is null.
                                       seen = ThreadControl::current();
                                       seenId = Ulmaro::Platform::currentThreadId();
                                       while (!release) std::this_thread::yield();
                                       return 7;
                                   }),
              0);
    // The worker is still held by release here, so the id is already published while the thread is
    // known to be running.
    EXPECT_NE(control->threadId(), 0u);
    EXPECT_FALSE(control->hasEnded());
    release = true;
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    // The value the worker's function returns becomes exitCode once the thread has ended.
    EXPECT_EQ(control->exitCode(), 7);
    EXPECT_EQ(seen.load(), control.get());
    EXPECT_EQ(seenId.load(), control->threadId());
    EXPECT_EQ(ThreadControl::current(), nullptr);
}

// The stack size the thread started with that size runs on.
size_t stackOfAThreadAsking(size_t asked) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<size_t> size{0};
    const int started = ThreadControl::start(control,
                                             [&size] {
                                                 pthread_attr_t attributes;
                                                 size_t bytes = 0;
                                                 // The size is read back from inside the thread. If
                                                 // pthread_getattr_np fails, the result stays 0,
                                                 // which fails the caller's checks.
                                                 if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                                                     ::pthread_attr_getstacksize(&attributes, &bytes);
                                                     ::pthread_attr_destroy(&attributes);
                                                 }
                                                 size = bytes;
                                                 return 0;
                                             },
                                             asked);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(eventually([&] { return control->hasEnded(); }));
    return size.load();
}

TEST(ThreadControlTest, AThreadRunsOnAStackOfTheSizeAskedFor) {
    // Zero asks for no size, so the thread gets the system default, expected above 2 MiB so that
    // both asked sizes lie under it.
    const size_t systemDefault = stackOfAThreadAsking(0);
    EXPECT_GT(systemDefault, size_t{2} * 1024 * 1024);
    // A runtime such as a sanitizer may add room of its own.
    for (const size_t asked : {size_t{256} * 1024, size_t{1024} * 1024}) {
        const size_t size = stackOfAThreadAsking(asked);
        // At least what was asked yet under the default shows the request took effect, even where
        // a runtime adds room.
        EXPECT_GE(size, asked);
        EXPECT_LT(size, systemDefault);
    }
}

TEST(ThreadControlTest, AnEscapingErrorEndsTheRunAsAFailure) {
    auto control = std::make_shared<ThreadControl>();
    // A thrown int escapes the worker's function, and the run is still expected to end, with exit
    // code -1.
    ASSERT_EQ(ThreadControl::start(control, []() -> int32_t { throw 42; }), 0);
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    EXPECT_EQ(control->exitCode(), -1);
}

TEST(ThreadControlTest, AStopRequestEndsTheWorkersSleepAndStays) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<int64_t> slept{-1};
    std::atomic<int64_t> sleptAgain{-1};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       int64_t start = currentClock().monotonicMilliseconds();
                                       currentClock().sleepMilliseconds(kLongSleepMs);
                                       slept = elapsedSince(start);
                                       start = currentClock().monotonicMilliseconds();
                                       currentClock().sleepMilliseconds(kLongSleepMs);
                                       sleptAgain = elapsedSince(start);
                                       return 0;
                                   }),
              0);
    // Two stops are posted in a row; only the first message, 2, is kept, as the last check shows.
    control->postStop(2);
    control->postStop(16);
    // The stop stays: the next sleep is cut short too, or the worker would not end.
    ASSERT_TRUE(endsWhileItsSleepsLast(control));
    // sleptAgain is set only after the second ten-minute sleep returns, so any value of zero or
    // more shows that sleep was cut as well.
    EXPECT_GE(sleptAgain.load(), 0);
    // The first message stays.
    EXPECT_EQ(control->stopMessage(), 2);
}

TEST(ThreadControlTest, AForcedEndCutsShortTheSleepInProgressAndEveryLaterOne) {
    // Shared with a worker that may outlive a failed test.
    struct Sleeper {
        std::atomic<bool> ended{false};
        std::atomic<int64_t> slept{-1};
        std::atomic<int64_t> sleptAgain{-1};
    };
    // Whether the end falls between the worker's check and its sleep.
    for (const bool beforeTheSleep : {false, true}) {
        SCOPED_TRACE(beforeTheSleep ? "before the sleep" : "during the sleep");
        auto control = std::make_shared<ThreadControl>();
        auto sleeper = std::make_shared<Sleeper>();
        ASSERT_EQ(ThreadControl::start(control,
                                       [sleeper, beforeTheSleep] {
                                           if (beforeTheSleep) {
                                               while (!sleeper->ended) std::this_thread::yield();
                                           }
                                           int64_t start = currentClock().monotonicMilliseconds();
                                           currentClock().sleepMilliseconds(kLongSleepMs);
                                           sleeper->slept = elapsedSince(start);
                                           start = currentClock().monotonicMilliseconds();
                                           currentClock().sleepMilliseconds(kLongSleepMs);
                                           sleeper->sleptAgain = elapsedSince(start);
                                           return 0;
                                       }),
                  0);
        // The end is forced before ended is set. With beforeTheSleep the worker therefore reaches
        // its sleep only after the forced end, and that sleep must still be cut.
        control->wakeForTermination(2);
        sleeper->ended = true;
        ASSERT_TRUE(endsWhileItsSleepsLast(control));
        EXPECT_GE(sleeper->sleptAgain.load(), 0);
    }
}

TEST(ThreadControlTest, AnInterruptedSleepEndsWithoutAStopMessageAndLeavesAParkedWorkerParked) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<int64_t> slept{-1};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       const int64_t start = currentClock().monotonicMilliseconds();
                                       currentClock().sleepMilliseconds(kLongSleepMs);
                                       slept = elapsedSince(start);
                                       return 0;
                                   }),
              0);
    // The worker may not be asleep yet: interrupt until its sleep has ended.
    ASSERT_TRUE(eventually(
        [&] {
            control->interruptSleep();
            return slept.load() >= 0;
        },
        kEndsWithinMs, 10));
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    // An interrupt only cuts the sleep: unlike postStop, it leaves stopMessage at 0.
    EXPECT_EQ(control->stopMessage(), 0);

    auto parked = std::make_shared<ThreadControl>();
    std::atomic<bool> go{false};
    std::atomic<bool> passed{false};
    ASSERT_EQ(startParkingWorker(parked, go, passed), 0);
    // The worker is suspended before go, so it parks in its zero-length sleep. The interrupt 10 ms
    // later must not release it, as passed still being false after 20 more ms shows.
    parked->suspend();
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    parked->interruptSleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed.load());
    // Only resume lets the parked worker leave its sleep and set passed.
    parked->resume();
    ASSERT_TRUE(eventually([&] { return parked->hasEnded(); }));
    EXPECT_TRUE(passed.load());
}

TEST(ThreadControlTest, ShieldedSleepsKeepTheirTimeAfterAStopRequest) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<int64_t> shielded{-1};
    std::atomic<int64_t> plain{-1};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       while (ThreadControl::current()->stopMessage() == 0) std::this_thread::yield();
                                       // The worker was held until it saw the posted stop, so both
                                       // sleeps start with the stop already in place.
                                       int64_t start = currentClock().monotonicMilliseconds();
                                       {
                                           StopShield shield;
                                           // Under the shield, the 30 ms sleep runs its full time
                                           // despite the pending stop; the plain sleep after it
                                           // does not.
                                           currentClock().sleepMilliseconds(30);
                                       }
                                       shielded = elapsedSince(start);
                                       start = currentClock().monotonicMilliseconds();
                                       currentClock().sleepMilliseconds(kLongSleepMs);
                                       plain = elapsedSince(start);
                                       return 0;
                                   }),
              0);
    control->postStop(2);
    // The plain sleep after the shield is cut short, or the worker would not end.
    ASSERT_TRUE(endsWhileItsSleepsLast(control));
    EXPECT_GE(shielded.load(), 30);
    EXPECT_GE(plain.load(), 0);
}

TEST(ThreadControlTest, ASuspendedWorkerParksInItsNextSleepUntilResumed) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<bool> go{false};
    std::atomic<bool> passed{false};
    ASSERT_EQ(startParkingWorker(control, go, passed), 0);
    // suspend and resume return the count after the change. Two suspends need two resumes, and a
    // resume at zero stays at 0.
    EXPECT_EQ(control->suspend(), 1);
    EXPECT_EQ(control->suspend(), 2);
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(passed.load());
    // One resume leaves the count at 1, so the worker must still be parked 10 ms later.
    EXPECT_EQ(control->resume(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(passed.load());
    EXPECT_EQ(control->resume(), 1);
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(control->resume(), 0);
}

TEST(ThreadControlTest, AStopRequestEndsAPark) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<bool> go{false};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       while (!go) std::this_thread::yield();
                                       currentClock().sleepMilliseconds(0);
                                       return 0;
                                   }),
              0);
    // The worker is suspended before go, so it parks in its sleep; with no resume here, only the
    // stop can let it end.
    control->suspend();
    go = true;
    control->postStop(2);
    EXPECT_TRUE(eventually([&] { return control->hasEnded(); }));
}

TEST(ThreadControlTest, TerminationRunsTheWakeUpsRegisteredAtThatMoment) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<int> registered{0};
    std::atomic<int> woken{0};
    std::atomic<bool> blocked{true};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       { ThreadWakeUp gone([&] { woken += 100; }); }
                                       // The wake-up above has already left its scope, so the
                                       // forced end must not run it; woken would then hold 100 or
                                       // more.
                                       ThreadWakeUp wakeUp([&] {
                                           ++woken;
                                           blocked = false;
                                       });
                                       // Counting after the registration lets the test thread know
                                       // the wake-up is in place before it forces the end.
                                       ++registered;
                                       // A blocking call that knows nothing of stop requests.
                                       while (blocked) std::this_thread::yield();
                                       return 0;
                                   }),
              0);
    // Waiting here ensures the forced end finds the live wake-up registered.
    ASSERT_TRUE(eventually([&] { return registered.load() == 1; }));
    control->wakeForTermination(2);
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    // Exactly one: the live wake-up ran once, and the one already gone did not run.
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(control->stopMessage(), 2);
}

TEST(ThreadControlTest, AWakeUpRegisteredAfterTheForcedEndRunsAtOnce) {
    auto control = std::make_shared<ThreadControl>();
    std::atomic<bool> terminated{false};
    std::atomic<int> woken{0};
    ASSERT_EQ(ThreadControl::start(control,
                                   [&] {
                                       while (!terminated) std::this_thread::yield();
                                       // A blocking call entered after the end was forced.
                                       ThreadWakeUp wakeUp([&] { ++woken; });
                                       return 0;
                                   }),
              0);
    // The end is forced before terminated lets the worker register its wake-up, so the
    // registration comes after the end and its callback is expected to run at once, exactly once.
    control->wakeForTermination(2);
    terminated = true;
    ASSERT_TRUE(eventually([&] { return control->hasEnded(); }));
    EXPECT_EQ(woken.load(), 1);
}

TEST(ThreadControlTest, OtherThreadsSleepPlainlyAndIgnoreWakeUps) {
    // The test thread was not started through ThreadControl, so current() is null, the wake-up has
    // nothing to attach to, and the 5 ms sleep runs its full length.
    EXPECT_EQ(ThreadControl::current(), nullptr);
    ThreadWakeUp nothing([] {});
    const int64_t start = currentClock().monotonicMilliseconds();
    currentClock().sleepMilliseconds(5);
    EXPECT_GE(elapsedSince(start), 5);
}

}  // namespace
