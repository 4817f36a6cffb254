#include "common/ThreadInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "platform/Clock.h"
#include "platform/ThreadControl.h"
#include "platform/ThreadId.h"
#include "platform/ThreadWakeUp.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/ThreadEnd.h"
#include "support/Thrown.h"

namespace {

using Ulmaro::JobException;
using Ulmaro::JobInstance;
using Ulmaro::ThreadInstance;
using UlmaroTest::eventually;

int64_t monotonicNow() { return Ulmaro::Platform::currentClock().monotonicMilliseconds(); }

// The time-out of a stop whose worker obeys it: the stop returns as soon as
// the worker has ended, so a loaded machine may take seconds at no cost to a
// quick one. Half the minute the workers below sleep, so that a stop that
// fails to wake them ends by force instead.
constexpr uint32_t kObeyedStopMs = 30000;

// A worker that polls for its stop request, as the server's loops do.
int32_t politeWorker(void* argument) {
    auto* seen = static_cast<std::atomic<int32_t>*>(argument);
    while (!Ulmaro::isStopRequested()) Ulmaro::sleepMilliseconds(60000);
    // Sticky: asking again still says so.
    *seen = Ulmaro::isStopRequested() ? Ulmaro::currentStopMessage() : -1;
    return 9;
}

// Shared by a worker that ignores stop requests and the test that releases it.
struct Stubborn {
    std::atomic<bool> release{false};
    std::atomic<bool> woken{false};
    std::atomic<bool> started{false};
};

void expectJobError(const std::function<void()>& call, int32_t code) {
    EXPECT_EQ(UlmaroTest::thrownBy<JobException>(call).getCode(), code);
}

TEST(ThreadInstanceTest, ANewInstanceHasNotStarted) {
    ThreadInstance thread([] { return 0; });
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_NOT_STARTED);
    EXPECT_EQ(thread.stop(false, -1, 1000), 0);
    int32_t code = 123;
    EXPECT_EQ(thread.getExitCode(code), JobInstance::STATUS_NOT_STARTED);
    EXPECT_EQ(code, 123);
    EXPECT_EQ(thread.getThreadId(), 0u);
    expectJobError([&] { thread.suspend(); }, JobException::JB_NEVER_STARTED);
    expectJobError([&] { thread.resume(); }, JobException::JB_NEVER_STARTED);
}

TEST(ThreadInstanceTest, AThreadThatEndsByItselfGivesItsExitCode) {
    std::atomic<bool> release{false};
    ThreadInstance thread([&] {
        while (!release) std::this_thread::yield();
        return 5;
    });
    thread.execute();
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_RUNNING);
    EXPECT_NE(thread.getThreadId(), 0u);
    int32_t code = 123;
    EXPECT_EQ(thread.getExitCode(code), JobInstance::STATUS_RUNNING);
    EXPECT_EQ(code, 123);
    expectJobError([&] { thread.execute(); }, JobException::JB_STILL_RUNNING);
    release = true;
    ASSERT_TRUE(eventually([&] { return thread.getStatus() == JobInstance::STATUS_ENDED; }));
    EXPECT_EQ(thread.getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(thread.stop(false, -1, 1000), 0);
    EXPECT_EQ(thread.suspend(), 0);

    // Runs again as a new thread.
    release = false;
    thread.execute();
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_RUNNING);
    release = true;
    ASSERT_TRUE(eventually([&] { return thread.getStatus() == JobInstance::STATUS_ENDED; }));
    EXPECT_EQ(thread.getExitCode(code), JobInstance::EXIT_CODE_READ);
}

TEST(ThreadInstanceTest, AThreadThatObeysAStopEndsWithinTheTimeOut) {
    std::atomic<int32_t> seen{0};
    ThreadInstance thread(&politeWorker, &seen);
    thread.execute();
    EXPECT_EQ(thread.stop(false, -1, kObeyedStopMs), 1);
    // Stopped, not terminated: the stop ended its sleep of a minute.
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_STOPPED);
    EXPECT_EQ(seen.load(), Ulmaro::STOP_DESTROY);
    int32_t code = 0;
    EXPECT_EQ(thread.getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(thread.requestStop(), 0);
}

TEST(ThreadInstanceTest, AThreadThatIgnoresAStopIsTerminatedAfterTheTimeOut) {
    UlmaroTest::FakeClock clock;
    auto state = std::make_shared<Stubborn>();
    ThreadInstance thread([state] {
        state->started = true;
        // Blocks in something that knows nothing of stop requests.
        while (!state->release) std::this_thread::yield();
        return 0;
    });
    thread.execute();
    const uint32_t threadId = thread.getThreadId();
    // A plain request gives the thread a second.
    EXPECT_EQ(thread.requestStop(), 1);
    EXPECT_EQ(clock.sleptMilliseconds(), 1000);
    EXPECT_EQ(clock.sleepCount(), 20);
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_TERMINATED);
    int32_t code = 0;
    EXPECT_EQ(thread.getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(thread.stop(true, -1, 0), 0);

    // The abandoned thread runs on harmlessly until it ends.
    EXPECT_TRUE(Ulmaro::Platform::isThreadAlive(threadId));
    state->release = true;
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(threadId));
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_TERMINATED);
}

// Linux cannot end a thread: one ended by force lives on, and its sleeps,
// short from the stop on, must still keep it idle, in the grace before the
// forced end and after it.
TEST(ThreadInstanceTest, AWorkerThatIgnoresAStopDoesNotSpinInItsSleeps) {
    struct Counting {
        std::atomic<bool> quit{false};
        std::atomic<int64_t> rounds{0};
    };
    auto state = std::make_shared<Counting>();
    ThreadInstance thread([state] {
        while (!state->quit) {
            Ulmaro::sleepMilliseconds(20);
            ++state->rounds;
        }
        return 0;
    });
    thread.execute();
    const uint32_t threadId = thread.getThreadId();
    const int64_t start = monotonicNow();
    EXPECT_EQ(thread.stop(false, -1, 100), 1);
    const int64_t grace = monotonicNow() - start;
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_TERMINATED);
    // A sleep lasts a few milliseconds at least: some tens of rounds, not millions.
    EXPECT_LT(state->rounds.load(), 10 + grace);
    const int64_t afterStop = state->rounds.load();
    const int64_t forced = monotonicNow();
    // Twenty whole rounds after the end, the one under way not counted.
    ASSERT_TRUE(eventually([&] { return state->rounds.load() - afterStop >= 21; }));
    EXPECT_GE(monotonicNow() - forced, 20 * int64_t{Ulmaro::Platform::ThreadControl::kStoppingSleepMilliseconds});
    state->quit = true;
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(threadId));
}

TEST(ThreadInstanceTest, TerminationWakesTheThreadsBlockingCall) {
    UlmaroTest::FakeClock clock;
    auto state = std::make_shared<Stubborn>();
    ThreadInstance thread([state] {
        // As a socket layer would register the shutdown of its socket.
        Ulmaro::Platform::ThreadWakeUp wakeUp([state] { state->woken = true; });
        state->started = true;
        while (!state->woken) std::this_thread::yield();
        return 0;
    });
    thread.execute();
    ASSERT_TRUE(eventually([&] { return state->started.load(); }));
    // Time-out 0: the message is left, nothing sleeps, the end is forced.
    EXPECT_EQ(thread.stop(false, 4, 0), 1);
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_TERMINATED);
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(thread.getThreadId()));
    int32_t code = 0;
    EXPECT_EQ(thread.getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, 4);
}

TEST(ThreadInstanceTest, AForcedStopSkipsTheMessage) {
    std::atomic<int32_t> seen{0};
    ThreadInstance thread(&politeWorker, &seen);
    thread.execute();
    EXPECT_EQ(thread.stop(true, 3, 1000), 1);
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_TERMINATED);
    // Its sleep still ends, so it finishes quickly.
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(thread.getThreadId()));
}

TEST(ThreadInstanceTest, SuspendPausesTheThreadAtItsNextSleep) {
    std::atomic<bool> go{false};
    std::atomic<bool> passed{false};
    ThreadInstance thread([&] {
        while (!go) std::this_thread::yield();
        Ulmaro::sleepMilliseconds(0);
        passed = true;
        return 0;
    });
    thread.execute();
    EXPECT_EQ(thread.suspend(), 1);
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed.load());
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_RUNNING);
    EXPECT_EQ(thread.resume(), 1);
    ASSERT_TRUE(eventually([&] { return thread.getStatus() == JobInstance::STATUS_ENDED; }));
    EXPECT_TRUE(passed.load());
}

TEST(ThreadInstanceTest, ASuspendedThreadStillObeysAStop) {
    std::atomic<int32_t> seen{0};
    ThreadInstance thread(&politeWorker, &seen);
    thread.execute();
    EXPECT_EQ(thread.suspend(), 1);
    EXPECT_EQ(thread.stop(false, -1, kObeyedStopMs), 1);
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_STOPPED);
}

TEST(ThreadInstanceTest, DestroyingARunningInstanceEndsItsThreadWithoutWaiting) {
    std::atomic<int32_t> seen{0};
    uint32_t threadId = 0;
    {
        ThreadInstance thread(&politeWorker, &seen);
        thread.execute();
        threadId = thread.getThreadId();
    }
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(threadId));
    EXPECT_EQ(seen.load(), Ulmaro::STOP_DESTROY);
}

TEST(ThreadInstanceTest, OnlyWorkerThreadsSeeStopRequests) {
    EXPECT_FALSE(Ulmaro::isStopRequested());
    EXPECT_EQ(Ulmaro::currentStopMessage(), Ulmaro::STOP_NONE);
    std::atomic<int> answer{-1};
    ThreadInstance thread([&] {
        answer = Ulmaro::isStopRequested() ? 1 : 0;
        return 0;
    });
    thread.execute();
    ASSERT_TRUE(eventually([&] { return thread.getStatus() == JobInstance::STATUS_ENDED; }));
    EXPECT_EQ(answer.load(), 0);
}

TEST(ThreadInstanceTest, AStopperAskedToStopStillGivesItsTargetTheTimeOut) {
    // A job thread stopping a worker while being stopped itself.
    auto target = std::make_shared<Stubborn>();
    auto inner = std::make_shared<ThreadInstance>([target] {
        while (!target->release) std::this_thread::yield();
        return 0;
    });
    std::atomic<int64_t> waited{-1};
    std::atomic<bool> innerStarted{false};
    ThreadInstance outer([&] {
        inner->execute();
        innerStarted = true;
        while (!Ulmaro::isStopRequested()) Ulmaro::sleepMilliseconds(60000);
        const int64_t start = monotonicNow();
        inner->stop(false, -1, 100);
        waited = monotonicNow() - start;
        return 0;
    });
    outer.execute();
    ASSERT_TRUE(eventually([&] { return innerStarted.load(); }));
    EXPECT_EQ(outer.stop(false, -1, kObeyedStopMs), 1);
    EXPECT_EQ(outer.getStatus(), JobInstance::STATUS_STOPPED);
    EXPECT_GE(waited.load(), 100);
    EXPECT_EQ(inner->getStatus(), JobInstance::STATUS_TERMINATED);
    const uint32_t innerId = inner->getThreadId();
    target->release = true;
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(innerId));
}

TEST(ThreadInstanceTest, WaitingForSecondsEndsOnAStopRequest) {
    std::atomic<int64_t> waited{-1};
    ThreadInstance thread([&] {
        const int64_t start = monotonicNow();
        Ulmaro::waitSeconds(60);
        waited = monotonicNow() - start;
        return 0;
    });
    thread.execute();
    EXPECT_EQ(thread.stop(false, -1, kObeyedStopMs), 1);
    EXPECT_EQ(thread.getStatus(), JobInstance::STATUS_STOPPED);
    // Cut short: well below the minute asked for.
    EXPECT_LT(waited.load(), int64_t{kObeyedStopMs});
}

}  // namespace

TEST(ThreadInstanceTest, AWorkerTellsAForcedEndFromAStopRequest) {
    EXPECT_FALSE(Ulmaro::isTerminationRequested());
    for (const bool force : {false, true}) {
        auto seen = std::make_shared<std::atomic<int32_t>>(-1);
        auto started = std::make_shared<std::atomic<bool>>(false);
        ThreadInstance thread([seen, started] {
            *started = true;
            while (!Ulmaro::isStopRequested()) std::this_thread::yield();
            *seen = Ulmaro::isTerminationRequested() ? 1 : 0;
            return 0;
        });
        thread.execute();
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        EXPECT_EQ(thread.stop(force, 0, kObeyedStopMs), 1);
        ASSERT_TRUE(eventually([&] { return seen->load() != -1; }));
        EXPECT_EQ(seen->load(), force ? 1 : 0) << force;
        EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(thread.getThreadId()));
    }
}
