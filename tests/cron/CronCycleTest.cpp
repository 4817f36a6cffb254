/*
 * Drives the cron's cycle on a fake clock. Each test adds gated or scripted jobs through the
 * fixture, then calls checkActiveJobs, mainLoop or sleepUntilNextCycle. It then reads the captured
 * debug and coded log lines, the queue order and the jobs' next runs. Jobs whose runs start
 * threads go to remember, so the fixture waits for those threads before the gates go. ScriptedSpec
 * stands in where a step must throw, SetBackClock moves the wall clock back during a wait, and the
 * last test hands one cron's cycle to a second cron.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "CronFixture.h"
#include "common/TimeTestSupport.h"
#include "common/MonopolyRegistry.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::eventually;

namespace {

// The second the fake clock starts at. Due times are written relative to it, so "kTen - 20" is a
// job that was due 20 s ago.
const int64_t kTen = UlmaroTest::kCronTestStart;

// A job schedule whose steps do what the test says: throw from run or from
// the check of its runs.
class ScriptedSpec : public UlmaroTest::StubSpec {
public:
    using StubSpec::StubSpec;
    // Counts the call and books the next run through computeNextRun before it may throw, so a
    // throwing run still leaves the job with a booked next run.
    int32_t run() override {
        ++runs;
        computeNextRun(false);
        if (throwOnRun) throw std::runtime_error("no");
        return 0;
    }
    void checkInstances(std::vector<JobKillReport>*) override {
        // Throws an int rather than an exception type, so the main loop reports it as an unknown
        // error (checked in AThrowingStepStillSleepsAndChecksControl).
        if (throwOnCheck) throw 5;
    }
    // Lets a test make a removed job look as if runs remain, so the cycle goes on to check its
    // instances.
    bool hasInstances() override { return instances; }

    bool throwOnRun = false;
    bool throwOnCheck = false;
    bool instances = false;
    int32_t runs = 0;
};

class CronCycleTest : public UlmaroTest::FakeClockCronFixture {};

// With nothing added, the cycle logs its check line but never reaches the finished and timed-out
// pass, and it writes no coded message.
TEST_F(CronCycleTest, AnEmptyQueueIsOnlyChecked) {
    cron().checkActiveJobs();
    EXPECT_TRUE(capture_.hasDebug("Cron: Checking active jobs..."));
    EXPECT_FALSE(capture_.hasDebug("Cron: Checking finished and timed out jobs..."));
    EXPECT_TRUE(capture_.coded().empty());
}

// The jobs are added out of order: A is 40 s overdue, B 20 s, C is due now and Later is due 1 s
// ahead. The three due jobs must start in due order, each booked at least 30 s on, while Later
// keeps its time and ends up at the head of the queue.
TEST_F(CronCycleTest, DueJobsStartInDueOrderAndComeBackLater) {
    cron().addJob(handle(job("B", kTen - 20)), 0);
    cron().addJob(handle(job("A", kTen - 40)), 0);
    cron().addJob(handle(job("C", kTen)), 0);
    cron().addJob(handle(job("Later", kTen + 1)), 0);
    capture_.clear();
    cron().checkActiveJobs();
    std::vector<std::string> started;
    for (const std::string& line : capture_.debugLines()) {
        // rfind at position 0 is a prefix test: only lines that begin with "Cron: Starting job"
        // are kept.
        if (line.rfind("Cron: Starting job", 0) == 0) started.push_back(line);
    }
    EXPECT_EQ(started, (std::vector<std::string>{"Cron: Starting job \"A\".", "Cron: Starting job \"B\".",
                                                 "Cron: Starting job \"C\"."}));
    for (const char* name : {"A", "B", "C"}) {
        SmartPointer<JobSpec> jobSpec = cron().findJob(name);
        remember(jobSpec);
        EXPECT_GE(jobSpec->getNextRunSeconds(), kTen + 30) << name;
        EXPECT_TRUE(capture_.hasDebug(std::string("Cron: Successfully started job \"") + name + "\"."));
    }
    // The queue listing runs from the job due first, so Later being first shows the three started
    // jobs were queued again behind it.
    EXPECT_EQ(cron().listCronTab(true, false, false).front()->getName(), "Later");
    EXPECT_EQ(cron().findJob("Later")->getNextRunSeconds(), kTen + 1);
}

// Busy allows one concurrent run and one is already started by hand, so the cycle's start is
// refused. It logs AT_LIMIT with the job's name as the only parameter, and the job is still queued
// at least 30 s later.
TEST_F(CronCycleTest, AJobAtItsLimitIsLoggedAndQueuedAgain) {
    SmartPointer<JobSpec> busy = job("Busy", kTen - 10, &gate_, true, 1);
    cron().addJob(handle(busy), 0);
    // The run waits on gate_, which stays closed, so this instance holds the limit for the whole
    // test.
    ASSERT_EQ(busy->start(), 0);
    remember(busy);
    cron().checkActiveJobs();
    EXPECT_TRUE(capture_.hasCoded(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::AT_LIMIT));
    EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::AT_LIMIT),
              std::vector<std::string>{"Busy"});
    EXPECT_EQ(names(cron().listCronTab(true, false, false)), std::vector<std::string>{"Busy"});
    EXPECT_GE(busy->getNextRunSeconds(), kTen + 30);
}

// A non-repetitive job leaves the queue as soon as the cycle starts it and moves to the removed
// list.
TEST_F(CronCycleTest, AStartedNonRepetitiveJobLeavesTheQueue) {
    SmartPointer<JobSpec> once = job("Once", kTen - 10, &gate_, false);
    cron().addJob(handle(once), 0);
    cron().checkActiveJobs();
    remember(once);
    EXPECT_TRUE(cron().listCronTab(true, true, true).empty());
    EXPECT_EQ(names(cron().getRemovedJobs()), std::vector<std::string>{"Once"});
    // Its run ended by itself: a removed job is pruned only once the run is gone.
    gate_.release = true;
    ASSERT_TRUE(eventually([&] { return once->countRunning() == 0; }));
    cron().pruneRemovedJobs();
    EXPECT_EQ(names(cron().getRemovedJobs()), std::vector<std::string>{"Once"});
}

// Thrower is due first, 50 s overdue, and its run throws a runtime_error. The cycle logs
// START_FAILED with the name and "Unknown", still starts Next, and both jobs stay queued because
// the scripted run booked its next run before it threw.
TEST_F(CronCycleTest, AThrowingStartIsLoggedAndTheOtherJobsStillStart) {
    // A raw pointer is kept to reach ScriptedSpec's flags after it is wrapped in the SmartPointer
    // below.
    auto* scripted = new ScriptedSpec("Thrower");
    scripted->throwOnRun = true;
    SmartPointer<JobSpec> thrower(scripted);
    thrower->setNextRun(DateTime(static_cast<int32_t>(kTen - 50)));
    cron().addJob(handle(thrower), 0);
    cron().addJob(handle(job("Next", kTen - 10)), 0);
    cron().checkActiveJobs();
    remember(cron().findJob("Next"));
    EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::START_FAILED),
              (std::vector<std::string>{"Thrower", "Unknown"}));
    EXPECT_TRUE(capture_.hasDebug("Cron: Successfully started job \"Next\"."));
    EXPECT_EQ(cron().listCronTab(true, false, false).size(), 2u);
}

TEST_F(CronCycleTest, AJobRetriedLaterNoLongerHoldsUpTheJobBehindIt) {
    // A's run fails while A waits in the queue, due first: the run moves A
    // two hours on as it ends, so B is the job due first.
    SmartPointer<JobSpec> retried = job("A", kTen - 30);
    // job() hands out locked specs, so the retry settings are changed between unlock and lock.
    retried->unlock();
    retried->setRetryDelay(TimeSpan(7200));
    retried->setMaxRetry(3);
    retried->lock();
    cron().addJob(handle(retried), 0);
    cron().addJob(handle(job("B", kTen - 10, &second_)), 0);
    // With code 1 the run ends as a failure, so the 7200 s retry delay books A at kTen - 30 + 7200
    // = kTen + 7170, well behind B at kTen - 10.
    gate_.code = 1;
    ASSERT_EQ(retried->start(), 0);
    remember(retried);
    gate_.release = true;
    ASSERT_TRUE(eventually([&] { return retried->countRunning() == 0; }));
    EXPECT_EQ(retried->getNextRunSeconds(), kTen - 30 + 7200) << "booked as the run ended";
    // The cycle starts only B, leaves A's booking alone and logs the destruction of A's one
    // finished instance.
    cron().checkActiveJobs();
    remember(cron().findJob("B"));
    EXPECT_TRUE(capture_.hasDebug("Cron: Successfully started job \"B\"."));
    EXPECT_FALSE(capture_.hasDebug("Cron: Starting job \"A\"."));
    EXPECT_EQ(retried->getNextRunSeconds(), kTen - 30 + 7200);
    EXPECT_TRUE(capture_.hasDebug("Cron: Destroyed 1 instance(s) of job \"A\"."));
}

// Slow is due an hour ahead but is started by hand with a 30 s time-out. The cycle stops the
// overdue run, drops it from the instance list and logs the stop and the 10 s wait, but writes no
// Destroyed line.
TEST_F(CronCycleTest, AnOverdueRunIsStoppedAndReportedWithoutADestroyedLine) {
    SmartPointer<JobSpec> slow = job("Slow", kTen + 3600);
    slow->unlock();
    slow->setTimeout(TimeSpan(30));
    slow->lock();
    ASSERT_EQ(slow->start(), 0);
    remember(slow);
    cron().addJob(handle(slow), 0);
    // 31000 ms is 31 s, one second past the 30 s time-out.
    clock_.advance(31000);
    capture_.clear();
    cron().checkActiveJobs();
    // Off the list, though its thread still counts until it ends.
    EXPECT_TRUE(static_cast<ThreadSpec&>(*slow).getInstances().empty());
    EXPECT_TRUE(capture_.hasDebug("Cron: A run of job \"Slow\" was stopped after its time-out."));
    // The gate ignores stop requests: the run was abandoned.
    EXPECT_TRUE(capture_.hasDebug("Cron: A run of job \"Slow\" did not stop within 10 s"));
    EXPECT_FALSE(capture_.hasDebug("Destroyed"));
}

// The clock stands 100000 s past INT32_MAX seconds, so no later second fits a 32-bit next run.
// Late starts exactly once in the cycle, and its next run ends at INT32_MAX.
TEST_F(CronCycleTest, PastTheLastSecondEachJobStartsOncePerCycle) {
    clock_.setRealtimeSeconds(static_cast<int64_t>(INT32_MAX) + 100000);
    cron().addJob(handle(job("Late", kTen)), 0);
    cron().checkActiveJobs();
    remember(cron().findJob("Late"));
    EXPECT_EQ(countDebug("Cron: Starting job \"Late\"."), 1);
    EXPECT_EQ(cron().findJob("Late")->getNextRunSeconds(), INT32_MAX);
}

// Removed leaves the queue while it reports instances, so the cycle checks it and the check
// throws. With the exit control already set, mainLoop still logs the unknown error, sleeps, reads
// CRONTROL_EXIT and ends its loop. It returns 0 and leaves control at CONTROL_ENDED.
TEST_F(CronCycleTest, AThrowingStepStillSleepsAndChecksControl) {
    auto* scripted = new ScriptedSpec("Removed");
    scripted->instances = true;
    scripted->throwOnCheck = true;
    SmartPointer<JobSpec> removed(scripted);
    cron().addJob(handle(removed), 0);
    cron().removeJob("Removed");
    cron().setControl(CronEngine::CRONTROL_EXIT);
    EXPECT_EQ(cron().mainLoop(), 0);
    EXPECT_TRUE(capture_.hasDebug("Cron: Mainthread : Unknown error in file"));
    EXPECT_TRUE(capture_.hasDebug("Cron: Now sleeping until"));
    EXPECT_TRUE(capture_.hasDebug("Cron: Received CRONTROL_EXIT."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Ended main loop."));
    EXPECT_EQ(cron().getControl(), CronEngine::CONTROL_ENDED);
}

// A run that leaves a named lock behind on a thread that is gone: a helper
// of the run takes it and ends without freeing it.
int32_t leaveLockBehind(void*) {
    // Set by the helper thread and read only after join, which orders the write before the read.
    bool taken = false;
    uint32_t helperId = 0;
    std::thread helper([&] {
        helperId = Platform::currentThreadId();
        taken = MonopolyRegistry::instance().monopolize("CronCycleLock");
    });
    helper.join();
    // The run returns 0 only when the helper took the lock and its thread is confirmed gone, and 1
    // otherwise.
    return taken && UlmaroTest::waitUntilThreadGone(helperId) ? 0 : 1;
}

// The lock left behind by a thread that has ended stays held until a cycle collects the finished
// instance. After that it can be taken again, and it is released at the end.
TEST_F(CronCycleTest, ReapingFreesTheLocksOfEndedThreadsOnlyAfterACollection) {
    SmartPointer<ThreadSpec> quick(new ThreadSpec(&leaveLockBehind, nullptr));
    quick->setName("Quick");
    quick->setPeriod(TimeSpan(3600));
    quick->setNextRun(DateTime(static_cast<int32_t>(kTen + 3600)));
    quick->lock();
    ASSERT_EQ(quick->start(), 0);
    remember(quick);
    cron().addJob(handle(quick), 0);
    ASSERT_TRUE(eventually([&] { return quick->countRunning() == 0; }));
    // The helper thread is gone, yet the lock still cannot be taken: a thread ending does not free
    // its locks by itself.
    EXPECT_FALSE(MonopolyRegistry::instance().monopolize("CronCycleLock"));
    cron().checkActiveJobs();
    EXPECT_TRUE(capture_.hasDebug("Cron: Destroyed 1 instance(s) of job \"Quick\"."));
    EXPECT_TRUE(capture_.hasDebug("Cron: A finished instance of job \"Quick\" was destroyed."));
    EXPECT_TRUE(MonopolyRegistry::instance().monopolize("CronCycleLock"));
    MonopolyRegistry::instance().release("CronCycleLock");
}

// lastWakeSecond is the second within the current minute at which the last wake check is placed,
// and expectedMs is the wait that must follow.
struct SleepCase {
    int32_t lastWakeSecond;
    int64_t expectedMs;
};

// A last wake at second 45 is answered with a 30000 ms wait, while one at second 10 or 30 gets a
// whole 60000 ms. After each wait the cycle start has moved on by the wait and the alive flag is
// set.
TEST_F(CronCycleTest, TheWaitKeepsCyclesInTheFirstHalfOfTheMinute) {
    for (const SleepCase& c : {SleepCase{45, 30000}, SleepCase{10, 60000}, SleepCase{30, 60000}}) {
        const int32_t now = static_cast<int32_t>(clock_.realtimeSeconds());
        cron().cycle().start = now;
        // now - now % 60 is the start of the current minute. Adding lastWakeSecond places the wake
        // check inside that minute, so for 10:00:00 and 45 it lands at 10:00:45.
        cron().cycle().lastWakeCheck = now - now % 60 + c.lastWakeSecond;
        // Clearing the flag first shows that the wait itself set it.
        cron().clearAlive();
        const int64_t before = clock_.sleptMilliseconds();
        cron().sleepUntilNextCycle();
        EXPECT_EQ(clock_.sleptMilliseconds() - before, c.expectedMs) << c.lastWakeSecond;
        EXPECT_TRUE(cron().isAlive());
        EXPECT_EQ(cron().cycle().start.load(), now + c.expectedMs / 1000);
    }
}

// With the exit control set, the wait returns without a single sleep call and leaves the alive
// flag clear.
TEST_F(CronCycleTest, OutsideTheRunStateTheWaitEndsAtOnceWithoutAlive) {
    cron().setControl(CronEngine::CRONTROL_EXIT);
    cron().sleepUntilNextCycle();
    EXPECT_EQ(clock_.sleepCount(), 0);
    EXPECT_FALSE(cron().isAlive());
}

// A wall clock set back an hour at the first sleep.
class SetBackClock : public UlmaroTest::FakeClock {
public:
    explicit SetBackClock(int64_t realtimeMs) : FakeClock(NotYetInstalled{}, realtimeMs) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        FakeClock::sleepMilliseconds(milliseconds);
        // Only the first sleep moves the wall clock back, by 3600 s; later sleeps leave it alone.
        if (!setBack_) setRealtime(realtimeMilliseconds() - 3600 * 1000);
        setBack_ = true;
    }

private:
    bool setBack_ = false;
};

// Although the wall clock lands an hour earlier during the wait, the cron sleeps exactly 60000 ms
// in all, so the span bounds the wait.
TEST(CronSleepTest, AWallClockSetBackEndsTheWaitAfterTheSpan) {
    UlmaroTest::LogCapture capture;
    UlmaroTest::Installed<SetBackClock> clock(kTen * 1000);
    {
        // The cron is scoped so it is destroyed before the slept time is read.
        Cron cron(capture.centre(), SmartPointer<ConfReader>());
        cron.sleepUntilNextCycle();
    }
    EXPECT_EQ(clock.sleptMilliseconds(), 60000);
}

}  // namespace

// The cron of a rebuilt core, handed the previous cron's cycle, waits for the
// rest of the cycle that began under the old one; one of its own waits whole.
TEST(CronSleepTest, ACronHandedTheOldCycleCountsItsCyclesOn) {
    UlmaroTest::LogCapture capture;
    const int64_t minute = 1700000040;  // hh:mm:00
    struct Case {
        const char* name;
        bool handed;
        int64_t expectedMs;
    };
    // In the handed case the rebuilt cron sleeps only the 40000 ms left of the 60 s cycle begun
    // under the old cron (60000 - 20000). A cron with its own cycle waits the whole 60000 ms.
    for (const Case& c : {Case{"handed", true, 40000}, Case{"own", false, 60000}}) {
        SCOPED_TRACE(c.name);
        UlmaroTest::FakeClock clock(minute * 1000);
        auto cycle = std::make_shared<CronCycle>();
        {
            Cron old(capture.centre(), SmartPointer<ConfReader>(), Cron::JobFunctions(), nullptr, cycle);
            old.sleepUntilNextCycle();
        }
        // The rebuild takes 20 s of the next cycle; the status check cleared the flag.
        clock.advance(20000);
        // Clearing the shared flag lets the check below tell whose flag the rebuilt cron set: the
        // handed cycle's, or its own.
        cycle->alive = 0;
        const int64_t before = clock.sleptMilliseconds();
        Cron rebuilt(capture.centre(), SmartPointer<ConfReader>(), Cron::JobFunctions(), nullptr,
                     c.handed ? cycle : nullptr);
        rebuilt.sleepUntilNextCycle();
        EXPECT_EQ(clock.sleptMilliseconds() - before, c.expectedMs);
        EXPECT_TRUE(rebuilt.isAlive());
        EXPECT_EQ(cycle->alive.load() != 0, c.handed) << "the flag is the cycle's";
    }
}
