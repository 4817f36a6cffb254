/*
 * Drives the cron engine's main thread through start, the three kinds of stop, and a loop that
 * does not finish, checking control state, thread status, job lists and log lines. Every job is a
 * ThreadSpec running probedRun, which sleeps until a stop is requested and then counts in its
 * StopProbe whether it was handed over, forced or simply asked to stop. BlockingSpec holds its
 * kill or its check of runs until the test sets released, which lets a test stage a stuck loop.
 * The fixture's destructor ends all runs before the probes it owns are destroyed, and time comes
 * from a stepped clock that starts at kTen seconds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CronFixture.h"
#include "common/CronException.h"
#include "common/StopRequest.h"
#include "common/TimeTestSupport.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "support/ProcessProbe.h"
#include "support/SteppedClock.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::eventually;

namespace {

// Start time in seconds. The clock below is built from it times 1000, and each probed job's next
// run is set 3000 seconds after it.
const int64_t kTen = UlmaroTest::kCronTestStart;

// A run that waits for its stop and records whether it was ended by force,
// and whether for a core rebuild.
struct StopProbe {
    std::atomic<int32_t> started{0};
    // When a run ends, exactly one of forced, asked and handedOver grows by one, so tests read
    // their sum to tell that a run is over.
    std::atomic<int32_t> forced{0};
    std::atomic<int32_t> asked{0};
    std::atomic<int32_t> handedOver{0};
};

// Thread body; its data is a StopProbe. The hand-over message is checked before termination, so a
// run that is handed over is never counted as forced, even if termination is also requested.
int32_t probedRun(void* data) {
    auto* probe = static_cast<StopProbe*>(data);
    ++probe->started;
    while (!isStopRequested()) sleepMilliseconds(60000);
    if (currentStopMessage() == STOP_HAND_OVER) {
        ++probe->handedOver;
    } else if (isTerminationRequested()) {
        ++probe->forced;
    } else {
        ++probe->asked;
    }
    return 7;
}

// A job schedule whose check of its runs or whose kill blocks until the
// test lets it go, standing for a run that will not stop.
class BlockingSpec : public UlmaroTest::StubSpec {
public:
    using StubSpec::StubSpec;
    // The argument is not used. After any hold, an empty report list is returned, so no kill is
    // reported for this spec.
    std::vector<JobKillReport> killInstances(uint32_t) override {
        if (blockKill) hold();
        return {};
    }
    void checkInstances(std::vector<JobKillReport>*) override {
        if (blockCheck) hold();
    }

    // blocked tells the test that a cron thread is parked here, and the loop yields until released
    // is set. Nothing clears released, so once it is set every later hold returns at once.
    void hold() {
        blocked = true;
        while (!released) std::this_thread::yield();
        blocked = false;
    }

    std::atomic<bool> blockKill{false};
    std::atomic<bool> blockCheck{false};
    std::atomic<bool> blocked{false};
    std::atomic<bool> released{false};
};

class CronThreadTest : public UlmaroTest::CronFixture {
protected:

    // Runs probedRun on probe with a one-hour period. The next run is set after lock(), 3000
    // seconds past kTen, so it is not yet due when the clock starts.
    SmartPointer<JobSpec> probed(const std::string& name, StopProbe& probe, bool repetitive = true) {
        SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&probedRun, &probe));
        jobSpec->setName(name);
        jobSpec->setPeriod(TimeSpan(3600));
        jobSpec->setRepetitive(repetitive);
        jobSpec->lock();
        jobSpec->setNextRun(DateTime(static_cast<int32_t>(kTen + 3000)));
        return SmartPointer<JobSpec>(jobSpec);
    }

    // One running job in each of the four lists; the test keeps no handle.
    void fillAllLists() {
        SmartPointer<JobSpec> active = probed("Active", active_);
        // Lists 0, 1 and 2 take the active, inactive and special jobs, as the job names and the
        // log lines in the tests read.
        cron().addJob(handle(active), 0);
        ASSERT_EQ(active->start(), 0);
        SmartPointer<JobSpec> inactive = probed("Inactive", inactive_);
        cron().addJob(handle(inactive), 1);
        ASSERT_EQ(inactive->start(), 0);
        // The special job is never given start(), yet the wait below expects its run to begin
        // after addJob alone.
        SmartPointer<JobSpec> special = probed("Special", special_, false);
        cron().addJob(handle(special), 2);
        SmartPointer<JobSpec> removed = probed("Removed", removed_, false);
        cron().addJob(handle(removed), 0);
        ASSERT_EQ(removed->start(), 0);
        // Removing the started job by name leaves its running instance behind. The kill test
        // expects it reported as a removed job and getRemovedJobs to be empty afterward.
        cron().removeJob("Removed");
        for (const auto& jobSpec : {active, inactive, special, removed}) remember(jobSpec);
        // Waits until all four runs have entered probedRun, so every stop in the tests meets runs
        // that are already sleeping.
        ASSERT_TRUE(eventually([&] {
            return active_.started == 1 && inactive_.started == 1 && special_.started == 1 && removed_.started == 1;
        }));
    }

    // A failing ASSERT in here returns only from this helper, not from the calling test.
    void startAndWaitForSleep() {
        cron().start();
        ASSERT_TRUE(eventually([&] { return cron().isAlive(); }));
    }

    // The body runs before any member is destroyed, so endRuns happens while the probes still
    // exist.
    ~CronThreadTest() override {
        endRuns();
        // Each run's last touch is its probe: reading them orders it before the probes go.
        for (StopProbe* probe : {&active_, &inactive_, &special_, &removed_}) {
            probe->asked.load();
            probe->forced.load();
            probe->handedOver.load();
        }
    }

    UlmaroTest::SteppedClock clock_{kTen * 1000};
    StopProbe active_;
    StopProbe inactive_;
    StopProbe special_;
    StopProbe removed_;
};

TEST_F(CronThreadTest, AStopWithKillEndsTheRunsOfAllFourLists) {
    fillAllLists();
    startAndWaitForSleep();
    EXPECT_EQ(cron().getThreadStatus(), JobInstance::STATUS_RUNNING);
    // Going by the test names, the first argument asks for a restart and the second for the kill.
    // The checks just after it expect control to be ENDED and the loop's debug lines to be written
    // by the time it returns.
    cron().stop(false, true);
    EXPECT_EQ(cron().getControl(), CronEngine::CONTROL_ENDED);
    EXPECT_TRUE(capture_.hasDebug("Cron: Main loop was exited."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Received CONTROL_KILL."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Killed active job \"Active\". Exit code: 1, Status: 13."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Killed inactive job \"Inactive\". Exit code: 1, Status: 13."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Killed \"Special\". Exit code: 1, Status: 13."));
    EXPECT_TRUE(capture_.hasDebug("Cron: Killed removed job \"Removed\". Exit code: 1, Status: 13."));
    // Every run saw a plain stop request and none saw forced termination, so the kill reached each
    // run as a request.
    for (StopProbe* probe : {&active_, &inactive_, &special_, &removed_}) {
        EXPECT_EQ(probe->asked.load(), 1);
        EXPECT_EQ(probe->forced.load(), 0);
    }
    // After the kill no job is listed under any of the three flags, and no removed job is left.
    EXPECT_TRUE(cron().listCronTab(true, true, true).empty());
    EXPECT_TRUE(cron().getRemovedJobs().empty());
    EXPECT_FALSE(capture_.hasCoded(LogCommons::WARNING, LogCommons::MODULE_CRON, CronMessages::LOOP_NOT_ENDED));
    // Thread status leaves RUNNING only some time after stop returns, hence the wait.
    ASSERT_TRUE(eventually([&] { return cron().getThreadStatus() != JobInstance::STATUS_RUNNING; }));
}

TEST_F(CronThreadTest, ARestartingStopHandsTheSpecialRunsOverToTheNextCore) {
    fillAllLists();
    startAndWaitForSleep();
    // This is the restarting stop with kill. The special job gets no kill line.
    cron().stop(true, true);
    EXPECT_EQ(cron().getControl(), CronEngine::CONTROL_ENDED);
    EXPECT_FALSE(capture_.hasDebug("Cron: Killed \"Special\""));
    // Waits until exactly one outcome is counted for the special run, then requires that outcome
    // to be the hand-over. The active run is still asked to stop.
    ASSERT_TRUE(eventually([&] {
        return special_.forced.load() + special_.asked.load() + special_.handedOver.load() == 1;
    }));
    EXPECT_EQ(special_.handedOver.load(), 1);
    EXPECT_EQ(active_.asked.load(), 1);
    EXPECT_EQ(active_.forced.load(), 0);
}

TEST_F(CronThreadTest, AStopWithoutKillLeavesTheRunsGoing) {
    fillAllLists();
    startAndWaitForSleep();
    cron().stop(false, false);
    EXPECT_TRUE(capture_.hasDebug("Cron: Received CRONTROL_EXIT."));
    // Without the kill the jobs stay listed: three of them, since the removed job had been taken
    // out of the lists already.
    EXPECT_EQ(cron().listCronTab(true, true, true).size(), 3u);
    // No active run has ended.
    EXPECT_EQ(active_.asked.load() + active_.forced.load(), 0);
}

TEST_F(CronThreadTest, StartingTwiceIsRefused) {
    startAndWaitForSleep();
    // thrownCode runs the call and yields the code of the CronException it threw.
    EXPECT_EQ(UlmaroTest::thrownCode<CronException>([&] { cron().start(); }), CronException::CR_IS_RUNNING);
    // Ends the main loop so that it does not outlive the test.
    cron().stop(false, false);
}

TEST_F(CronThreadTest, StopWithoutAMainThreadReturnsAtOnce) {
    // No start() happened, so there is no main thread; stop returns and the status reads
    // UNREADABLE.
    cron().stop(false, true);
    EXPECT_EQ(cron().getThreadStatus(), JobInstance::STATUS_UNREADABLE);
    EXPECT_FALSE(capture_.hasDebug("Cron: Exititing from main loop."));
}

TEST_F(CronThreadTest, ALoopThatDoesNotEndIsReportedAfterTwoMinutes) {
    auto* blocking = new BlockingSpec("Stuck");
    // Only the kill hangs. The spec sits in list 1 and is never started.
    blocking->blockKill = true;
    SmartPointer<JobSpec> stuck(blocking);
    cron().addJob(handle(stuck), 1);
    startAndWaitForSleep();
    const int64_t before = clock_.monotonicMilliseconds();
    // The kill hangs in killInstances, so stop returns only after it gives up. The stepped clock
    // must show at least 120000 milliseconds gone, and a LOOP_NOT_ENDED warning must be logged.
    cron().stop(false, true);
    EXPECT_TRUE(capture_.hasCoded(LogCommons::WARNING, LogCommons::MODULE_CRON, CronMessages::LOOP_NOT_ENDED));
    EXPECT_GE(clock_.monotonicMilliseconds() - before, 120000);
    // The loop is still parked inside the kill when stop returns.
    EXPECT_TRUE(blocking->blocked.load());
    blocking->released = true;
    // Once released, the abandoned loop finishes and control reaches ENDED.
    ASSERT_TRUE(eventually([&] { return cron().getControl() == CronEngine::CONTROL_ENDED; }));
}

TEST_F(CronThreadTest, ACronDestroyedUnderAnAbandonedLoopIsNotTouchedAfterwards) {
    auto* blocking = new BlockingSpec("Stuck");
    SmartPointer<JobSpec> stuck(blocking);
    cron().addJob(handle(stuck), 0);
    startAndWaitForSleep();
    // Set only after start, so the first checks pass and a later one blocks.
    blocking->blockCheck = true;
    // The next cycle reaps, and the check blocks.
    while (!blocking->blocked) clock_.advance(500);
    // Destroys the engine while its loop is blocked. The destructor logs and returns without
    // waiting for the loop, as the missing "Ended main loop." line shows.
    cron_.reset();
    EXPECT_TRUE(capture_.hasDebug("Cron: Destroyed."));
    EXPECT_FALSE(capture_.hasDebug("Cron: Ended main loop."));
    blocking->released = true;
    // After release the loop ends and logs its last line.
    ASSERT_TRUE(eventually([&] { return capture_.hasDebug("Cron: Ended main loop."); }));
}

}  // namespace
