/*
 * Tests a schedule whose runs each go on their own thread. Each test builds a ThreadSpec around a
 * run function and its data (a RunGate, or the BusyRuns record at the end), locks it and starts
 * runs. It then checks what start, run, checkInstances, killInstances, collectFinished and
 * takeOverInstances report, count and book for those runs. The fixture fixes the time zone and the
 * job random source, and keeps every run's thread id so its destructor can open both gates and
 * wait for those threads before the gates are destroyed. Most tests drive a FakeClock from kTen,
 * so deadlines, retry delays and outcome times come out as exact seconds.
 */
#include "cron/ThreadSpec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/MetricsRegistry.h"
#include "common/MonopolyRegistry.h"
#include "common/ServerMetrics.h"
#include "common/TimeTestSupport.h"
#include "CronTestSupport.h"
#include "platform/PlatformServices.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/ScopedTimeZone.h"
#include "support/TempLockDir.h"
#include "support/ThreadEnd.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::eventually;
using UlmaroTest::lockedSpec;
using UlmaroTest::RunGate;
using UlmaroTest::ScopedJobRandom;

namespace {

// Seconds since the epoch; clocks are built from kTen * 1000 because FakeClock counts
// milliseconds, while outcome times are compared in seconds.
const int64_t kTen = UlmaroTest::utc(2018, 6, 6, 10, 0, 0);

// The job's last success and failure as the metrics show them; -1 when the job is not shown.
std::pair<double, double> lastOutcomes(ServerMetrics& metrics, const std::string& job) {
    // Each -1 stays only if no sample carries the job; the tests expect a real 0.0 for the outcome
    // that has not happened.
    std::pair<double, double> found{-1, -1};
    for (const MetricSample& sample : metrics.jobOutcomes().lastSuccesses()) {
        // The first label is taken to hold the job name; at() throws on a sample with no labels,
        // and a later matching sample overwrites an earlier one.
        if (sample.labels.at(0).second == job) found.first = sample.value;
    }
    for (const MetricSample& sample : metrics.jobOutcomes().lastFailures()) {
        if (sample.labels.at(0).second == job) found.second = sample.value;
    }
    return found;
}

// A job schedule of another kind, for the take-over refusal.
class OtherSpec : public JobSpec {
public:
    // A kind other than a ThreadSpec's, so the take-over test expects JS_WRONG_TYPE; the overrides
    // below are empty stubs.
    OtherSpec() { kind_ = 7; }
    int32_t run() override { return 0; }
    int32_t start() override { return 0; }
    bool isProcess() const override { return false; }
    std::vector<JobKillReport> killInstances(uint32_t) override { return {}; }
    void checkInstances(std::vector<JobKillReport>*) override {}
    int32_t collectFinished(std::vector<InstanceResult>&) override { return 0; }
    bool hasInstances() override { return false; }
    int32_t countRunning() override { return 0; }
    void takeOverInstances(JobSpec&) override {}
};

class ThreadSpecTest : public ::testing::Test {
protected:
    // The "+00:00" rule keeps times built by utc() equal to local times, so schedule arithmetic
    // has no offset.
    ThreadSpecTest() : zone_(UlmaroTest::ScopedTimeZone::rule("+00:00")), random_({}) {}

    // Every run the test started ends before its gate goes.
    ~ThreadSpecTest() override {
        // Opening both gates lets any run still held at one return.
        for (RunGate* gate : {&gate_, &second_}) gate->release = true;
        // The gates are members destroyed right after this body, so each remembered thread must be
        // gone first, or a late run would read a destroyed gate.
        for (const uint32_t id : threads_) EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(id));
        for (RunGate* gate : {&gate_, &second_}) gate->finished.load();
    }

    void remember(ThreadSpec& jobSpec) {
        // Appends every listed run, so calling it after several starts repeats earlier ids; a
        // repeat only means waiting on the same thread twice.
        for (const auto& instance : jobSpec.getInstances()) threads_.push_back(instance->getThreadId());
    }

    // A run whose thread has ended but which is not yet collected no longer counts as running, as
    // the limit test below shows.
    static bool allEnded(ThreadSpec& jobSpec) { return jobSpec.countRunning() == 0; }

    UlmaroTest::ScopedTimeZone zone_;
    ScopedJobRandom random_;
    RunGate gate_;
    RunGate second_;
    std::vector<uint32_t> threads_;
};

TEST_F(ThreadSpecTest, ANonRepetitiveJobStartsOnce) {
    // A schedule that does not repeat: the first start gives 0, every later one 1, whether or not
    // the first run has ended.
    SmartPointer<ThreadSpec> jobSpec = lockedSpec("Once", &gate_, false);
    EXPECT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    EXPECT_TRUE(jobSpec->hasStarted());
    EXPECT_EQ(jobSpec->start(), 1);
    gate_.release = true;
    ASSERT_TRUE(eventually([&] { return allEnded(*jobSpec); }));
    EXPECT_EQ(jobSpec->start(), 1);
    EXPECT_EQ(jobSpec->getInstances().size(), 1u);
}

TEST_F(ThreadSpecTest, AnUnlockedScheduleStartsNothing) {
    // Never locked, so start must throw JS_NOT_LOCKED with an empty trace and create no run; run()
    // on an unlocked schedule throws with a one-entry trace instead.
    ThreadSpec jobSpec(&UlmaroTest::gatedRun, &gate_);
    const JobSpecException e = UlmaroTest::thrownBy<JobSpecException>([&] { jobSpec.start(); });
    EXPECT_EQ(e.getCode(), JobSpecException::JS_NOT_LOCKED);
    EXPECT_TRUE(e.getTrace().empty());
    EXPECT_FALSE(jobSpec.hasInstances());
}

TEST_F(ThreadSpecTest, ARunCountsAgainstTheLimitUntilItsThreadEnds) {
    // Limit 1: while the first run is held at its gate, a second start is refused with 2.
    SmartPointer<ThreadSpec> limited = lockedSpec("Limited", &gate_, true, 1);
    EXPECT_EQ(limited->start(), 0);
    remember(*limited);
    ASSERT_TRUE(eventually([&] { return gate_.started == 1; }));
    EXPECT_EQ(limited->start(), 2) << "the run still goes";
    gate_.release = true;
    ASSERT_TRUE(eventually([&] { return allEnded(*limited); }));
    // Ended but not collected: listed, no longer counted.
    EXPECT_EQ(limited->getInstances().size(), 1u);
    // The ended run is still listed but no longer counted, so the single slot is free again and
    // two results wait to be collected.
    EXPECT_EQ(limited->start(), 0);
    remember(*limited);
    ASSERT_TRUE(eventually([&] { return allEnded(*limited); }));
    std::vector<InstanceResult> results;
    EXPECT_EQ(limited->collectFinished(results), 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, JobInstance::STATUS_ENDED);
    EXPECT_EQ(results[0].exitCode, 0);

    // A limit of 0 puts no cap here: three starts in a row all give 0 and all three runs go at
    // once.
    SmartPointer<ThreadSpec> unlimited = lockedSpec("Unlimited", &second_, true, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(unlimited->start(), 0);
    remember(*unlimited);
    EXPECT_EQ(unlimited->countRunning(), 3);
}

TEST_F(ThreadSpecTest, AFailedRunMovesTheNextRunByTheRetryDelay) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    // Each case gives a run's exit code, the retry delay and retry count set, how far the failed
    // run moves the next run, and the retries left after it.
    const struct {
        int32_t exitCode;
        int32_t retryDelay;
        int32_t retries;
        int32_t moved;  // by the failed run
        int32_t retriesAfterOne;
    } cases[] = {
        {3, 300, 2, 300, 1}, {3, 300, 0, 0, 0}, {3, 0, 2, 0, 2}, {0, 300, 2, 0, 2}, {-1, 60, -1, 60, -2},
    };
    int number = 0;
    for (const auto& c : cases) {
        RunGate gate;
        gate.code = c.exitCode;
        // Released before start, so the run returns its code as soon as it begins.
        gate.release = true;
        ThreadSpec jobSpec(&UlmaroTest::gatedRun, &gate);
        ServerMetrics& metrics = jobSpec.metrics();
        // Read before the run so the checks compare increments rather than whatever earlier cases
        // already counted.
        const uint64_t runs = metrics.jobRuns().value();
        const uint64_t failures = metrics.jobFailures().value();
        // A distinct name per case keeps each case's outcome samples apart, since lastOutcomes
        // keeps the last sample that matches.
        const std::string name = "Retried" + std::to_string(++number);
        jobSpec.setName(name);
        jobSpec.setRetryDelay(TimeSpan(c.retryDelay));
        jobSpec.setMaxRetry(c.retries);
        jobSpec.setRepetitive(true);
        jobSpec.lock();
        const int32_t before = jobSpec.getNextRunSeconds();
        ASSERT_EQ(jobSpec.start(), 0);
        ASSERT_TRUE(eventually([&] { return allEnded(jobSpec); }));
        // Booked by the run as it ended, once, with no check or collection.
        EXPECT_EQ(jobSpec.getNextRunSeconds(), before + c.moved) << c.exitCode << " " << c.retryDelay;
        EXPECT_EQ(jobSpec.getRetriesLeft(), c.retriesAfterOne) << c.exitCode << " " << c.retryDelay;
        EXPECT_EQ(metrics.jobRuns().value(), runs + 1);
        EXPECT_EQ(metrics.jobFailures().value(), failures + (c.exitCode != 0 ? 1 : 0)) << c.exitCode;
        // The fake clock never moves in this test, so the outcome must be stamped at kTen.
        const double at = static_cast<double>(kTen);
        EXPECT_EQ(lastOutcomes(metrics, name), c.exitCode == 0 ? std::make_pair(at, 0.0) : std::make_pair(0.0, at)) << name;
        // Checking and collecting after the run has ended must not book the failure or the retry
        // delay a second time.
        jobSpec.checkInstances();
        std::vector<InstanceResult> results;
        EXPECT_EQ(jobSpec.collectFinished(results), 1);
        EXPECT_EQ(results[0].exitCode, c.exitCode);
        EXPECT_EQ(jobSpec.getNextRunSeconds(), before + c.moved) << "booked once";
        EXPECT_EQ(metrics.jobFailures().value(), failures + (c.exitCode != 0 ? 1 : 0)) << "counted once";
    }
}

// A run is timed and booked by the clock the job is handed (its cron's),
// not the process's.
TEST_F(ThreadSpecTest, ARunIsBookedByTheClockItIsHanded) {
    UlmaroTest::FakeClock processClock(kTen * 1000);
    // This clock reads an hour later than the process clock, so an outcome stamped kTen + 3600 can
    // only have come from the clock handed to the job.
    struct OwnClock : UlmaroTest::FakeClock {
        OwnClock() : FakeClock(NotYetInstalled{}, (kTen + 3600) * 1000) {}
    } own;
    RunGate gate;
    gate.release = true;
    ThreadSpec jobSpec(&UlmaroTest::gatedRun, &gate, nullptr, Platform::PlatformServices().withClock(own));
    jobSpec.setName("OnItsClock");
    jobSpec.setRepetitive(true);
    jobSpec.lock();
    ASSERT_EQ(jobSpec.start(), 0);
    ASSERT_TRUE(eventually([&] { return allEnded(jobSpec); }));
    EXPECT_EQ(lastOutcomes(jobSpec.metrics(), "OnItsClock"), std::make_pair(static_cast<double>(kTen + 3600), 0.0));
}

TEST_F(ThreadSpecTest, AThrowingRunIsAFailedRun) {
    // A run that throws rather than returning is still expected to end normally, with exit code
    // -1, and needs no gate data.
    ThreadSpec jobSpec(&UlmaroTest::throwingRun, nullptr);
    jobSpec.setRepetitive(true);
    jobSpec.lock();
    ASSERT_EQ(jobSpec.start(), 0);
    ASSERT_TRUE(eventually([&] { return allEnded(jobSpec); }));
    std::vector<InstanceResult> results;
    EXPECT_EQ(jobSpec.collectFinished(results), 1);
    EXPECT_EQ(results[0].status, JobInstance::STATUS_ENDED);
    EXPECT_EQ(results[0].exitCode, -1);
}

TEST_F(ThreadSpecTest, ARunPastItsDeadlineIsStoppedAndLeavesWithoutAResult) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::gatedRun, &gate_));
    jobSpec->setName("Slow");
    // A 60 s time-out; the run is held at its shut gate so it outlives it.
    jobSpec->setTimeout(TimeSpan(60));
    jobSpec->setRepetitive(true);
    jobSpec->lock();
    ASSERT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    ASSERT_TRUE(eventually([&] { return gate_.started == 1; }));

    // Exactly 60 s in: the run is not stopped, so the deadline is passed only after the full
    // time-out.
    clock.advance(60000);
    std::vector<JobKillReport> stopped;
    jobSpec->checkInstances(&stopped);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(jobSpec->countRunning(), 1);

    ServerMetrics& metrics = jobSpec->metrics();
    const uint64_t timeouts = metrics.jobTimeouts().value();
    const uint64_t failures = metrics.jobFailures().value();
    // One more second, 61 s in, passes the deadline: one report, one time-out counted.
    clock.advance(1000);
    jobSpec->checkInstances(&stopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(metrics.jobTimeouts().value(), timeouts + 1);
    EXPECT_EQ(stopped[0].jobName, "Slow");
    EXPECT_EQ(stopped[0].stopResult, 1);
    // It ignored the stop: abandoned after the grace.
    EXPECT_EQ(stopped[0].status, JobInstance::STATUS_TERMINATED);
    EXPECT_EQ(clock.sleptMilliseconds(), ThreadSpec::kDeadlineGraceMilliseconds);
    // The abandoned run leaves the list at once, so it yields no result and no running count.
    EXPECT_TRUE(jobSpec->getInstances().empty());
    std::vector<InstanceResult> results;
    EXPECT_EQ(jobSpec->collectFinished(results), 0);
    EXPECT_EQ(jobSpec->countRunning(), 0);
    EXPECT_EQ(metrics.jobFailures().value(), failures) << "a time-out is not also a failure";
    // But its job's last run failed, once it was stopped (after the grace).
    EXPECT_EQ(lastOutcomes(metrics, "Slow"),
              std::make_pair(0.0, static_cast<double>(kTen + 61 + ThreadSpec::kDeadlineGraceMilliseconds / 1000)));
}

TEST_F(ThreadSpecTest, AnAbandonedRunCountsAgainstTheLimitUntilItsThreadEnds) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    // Two ways a run gets forced off the list while its thread keeps going; both must leave it
    // counted against the limit.
    struct Case {
        const char* what;
        // Ends the run by force and takes it off the list.
        std::function<void(ThreadSpec&)> abandon;
    };
    const Case cases[] = {
        {"past its deadline",
         [&](ThreadSpec& jobSpec) {
             // 61 s passes the 60 s time-out set below.
             clock.advance(61000);
             jobSpec.checkInstances();
         }},
        {"killed, then collected",
         [](ThreadSpec& jobSpec) {
             // Kill with a 1000 ms grace; the run is held at its gate, yet collecting it still
             // gives one result and clears the list.
             jobSpec.killInstances(1000);
             std::vector<InstanceResult> results;
             EXPECT_EQ(jobSpec.collectFinished(results), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunGate gate;
        SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::gatedRun, &gate));
        jobSpec->setTimeout(TimeSpan(60));
        jobSpec->setRepetitive(true);
        jobSpec->setMaxConcurrent(1);
        jobSpec->lock();
        ASSERT_EQ(jobSpec->start(), 0);
        const uint32_t thread = jobSpec->getInstances()[0]->getThreadId();
        ASSERT_TRUE(eventually([&] { return gate.started == 1; }));

        c.abandon(*jobSpec);
        // The list is empty, yet the next start must still be refused with 2 and hasInstances
        // stays true, because the thread is still running.
        EXPECT_TRUE(jobSpec->getInstances().empty());
        // Its thread still works: a second run would run beside it.
        EXPECT_EQ(jobSpec->start(), 2);
        EXPECT_TRUE(jobSpec->hasInstances());
        // A successor of the schedule inherits the count.
        SmartPointer<ThreadSpec> successor = lockedSpec("Successor", &gate, true, 1);
        // The abandoned run moves with the take-over: the donor no longer has it and the
        // successor's own limit of 1 refuses a start.
        successor->takeOverInstances(*jobSpec);
        EXPECT_FALSE(jobSpec->hasInstances());
        EXPECT_EQ(successor->start(), 2);

        gate.release = true;
        ASSERT_TRUE(UlmaroTest::waitUntilThreadGone(thread));
        // Waits up to 60000 for the successor to let go of the run whose thread has ended; only
        // then is a start accepted.
        ASSERT_TRUE(eventually([&] { return !successor->hasInstances(); }, 60000));
        EXPECT_EQ(successor->start(), 0);
        remember(*successor);
        ASSERT_TRUE(eventually([&] { return allEnded(*successor); }, 60000));
        gate.finished.load();
    }
}

TEST_F(ThreadSpecTest, AnAbandonedRunIsLetGoOnceItsThreadHasEnded) {
    // Without a limit nothing counts the abandoned runs: each new one must
    // still let go of those whose thread has ended since.
    UlmaroTest::FakeClock clock(kTen * 1000);
    SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::gatedRun, &gate_));
    jobSpec->setTimeout(TimeSpan(60));
    jobSpec->setRepetitive(true);
    jobSpec->lock();
    ASSERT_EQ(jobSpec->start(), 0);
    // The test holds its own reference, so getCount above 1 means the schedule still holds one
    // too.
    const SmartPointer<ThreadInstance> first = jobSpec->getInstances()[0];
    const uint32_t firstThread = first->getThreadId();
    threads_.push_back(firstThread);
    ASSERT_TRUE(eventually([&] { return gate_.started == 1; }));
    clock.advance(61000);
    // 61 s past the start passes the 60 s time-out, abandoning the first run.
    jobSpec->checkInstances();
    EXPECT_GT(first.getCount(), 1) << "kept while its thread goes on";

    gate_.release = true;
    ASSERT_TRUE(UlmaroTest::waitUntilThreadGone(firstThread));
    // Shut again so the second run is held and later abandoned the same way.
    gate_.release = false;
    ASSERT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    ASSERT_TRUE(eventually([&] { return gate_.started == 2; }));
    clock.advance(61000);
    jobSpec->checkInstances();
    // Only the test's reference is left: the new start or check let go of the first run because
    // its thread had ended.
    EXPECT_EQ(first.getCount(), 1);
}

TEST_F(ThreadSpecTest, WithoutATimeOutARunIsNeverStoppedForTime) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    SmartPointer<ThreadSpec> jobSpec = lockedSpec("Patient", &gate_);
    ASSERT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    // 400 days in milliseconds is 34,560,000,000, beyond 32-bit int, hence the 64-bit literal.
    clock.advance(400LL * 86400 * 1000);
    std::vector<JobKillReport> stopped;
    jobSpec->checkInstances(&stopped);
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(jobSpec->countRunning(), 1);
}

TEST_F(ThreadSpecTest, KillInstancesReportsEveryRun) {
    // The run on gate_ is the one asked to stop; per the checks below it ends STOPPED with exit
    // code 7.
    gate_.polite = true;
    second_.release = true;
    SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(&UlmaroTest::gatedRun, &second_));
    jobSpec->setName("Kill");
    jobSpec->setRepetitive(true);
    jobSpec->lock();
    ASSERT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    ASSERT_TRUE(eventually([&] { return allEnded(*jobSpec); }));
    // Later starts get gate_ instead, so the ended first run and a held second run are both listed
    // when the kill comes.
    jobSpec->setData(&gate_);
    ASSERT_EQ(jobSpec->start(), 0);
    remember(*jobSpec);
    ASSERT_TRUE(eventually([&] { return gate_.started == 1; }));

    // Both runs are reported: the already-ended one with stopResult 0 and status ENDED, the held
    // one with 1 and STOPPED; unlike abandoned runs, both stay listed until collected.
    const std::vector<JobKillReport> reports = jobSpec->killInstances(2000);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].jobName, "Kill");
    EXPECT_EQ(reports[0].stopResult, 0);
    EXPECT_EQ(reports[0].status, JobInstance::STATUS_ENDED);
    EXPECT_EQ(reports[1].stopResult, 1);
    EXPECT_EQ(reports[1].status, JobInstance::STATUS_STOPPED);
    EXPECT_EQ(jobSpec->getInstances().size(), 2u);
    std::vector<InstanceResult> results;
    EXPECT_EQ(jobSpec->collectFinished(results), 2);
    EXPECT_EQ(results[1].status, JobInstance::STATUS_STOPPED);
    EXPECT_EQ(results[1].exitCode, 7);
}

// run() is expected to move the next run 3600 s whatever start gives: 1 for the started
// non-repetitive schedule, 2 at the limit, and even a throw for an unlocked one.
TEST_F(ThreadSpecTest, RunMovesTheNextRunOnWhateverTheStartGives) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    gate_.release = true;
    SmartPointer<ThreadSpec> once = lockedSpec("Once", &gate_, false);
    SmartPointer<ThreadSpec> limited = lockedSpec("Limited", &second_, true, 1);
    ASSERT_EQ(once->start(), 0);
    ASSERT_EQ(limited->start(), 0);
    remember(*once);
    remember(*limited);
    ThreadSpec unlocked(&UlmaroTest::gatedRun, &gate_);
    unlocked.setPeriod(TimeSpan(3600));

    const int32_t onceNext = once->getNextRunSeconds();
    EXPECT_EQ(once->run(), 1);
    EXPECT_EQ(once->getNextRunSeconds(), onceNext + 3600);
    const int32_t limitedNext = limited->getNextRunSeconds();
    EXPECT_EQ(limited->run(), 2);
    EXPECT_EQ(limited->getNextRunSeconds(), limitedNext + 3600);
    const int32_t unlockedNext = unlocked.getNextRunSeconds();
    const JobSpecException e = UlmaroTest::thrownBy<JobSpecException>([&] { unlocked.run(); });
    EXPECT_EQ(e.getCode(), JobSpecException::JS_NOT_LOCKED);
    EXPECT_EQ(e.getTrace().size(), 1u);
    EXPECT_EQ(unlocked.getNextRunSeconds(), unlockedNext + 3600);
}

TEST_F(ThreadSpecTest, AJumpStartIsDoneOnlyByASuccessfulRun) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    gate_.release = true;
    ThreadSpec jobSpec(&UlmaroTest::gatedRun, &gate_);
    jobSpec.setPeriod(TimeSpan(3600));
    // Jump start is set before lock, and the gate is open, so the run starts and the state becomes
    // JUMP_START_DONE.
    jobSpec.jumpStart();
    jobSpec.lock();
    EXPECT_EQ(jobSpec.run(), 0);
    remember(jobSpec);
    EXPECT_EQ(jobSpec.getJumpStartState(), JobSpec::JUMP_START_DONE);

    // Its first run still goes (its gate is shut), so the second is refused.
    ThreadSpec refused(&UlmaroTest::gatedRun, &second_);
    refused.setPeriod(TimeSpan(3600));
    refused.setMaxConcurrent(1);
    refused.setRepetitive(true);
    refused.jumpStart();
    refused.lock();
    ASSERT_EQ(refused.start(), 0);
    remember(refused);
    // Limit 1 with its first run held: run() is refused with 2 and the jump start stays
    // JUMP_START_PENDING.
    EXPECT_EQ(refused.run(), 2);
    EXPECT_EQ(refused.getJumpStartState(), JobSpec::JUMP_START_PENDING);
}

TEST_F(ThreadSpecTest, TakeOverPutsTheOthersRunsFirst) {
    SmartPointer<ThreadSpec> donor = lockedSpec("Job", &gate_);
    SmartPointer<ThreadSpec> receiver = lockedSpec("Job", &second_);
    ASSERT_EQ(donor->start(), 0);
    ASSERT_EQ(donor->start(), 0);
    ASSERT_EQ(receiver->start(), 0);
    remember(*donor);
    remember(*receiver);
    const auto a = donor->getInstances();
    const auto c = receiver->getInstances();

    // The donor's two runs come first in its own order, then the receiver's one; the donor is left
    // empty.
    receiver->takeOverInstances(*donor);
    const auto all = receiver->getInstances();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].isSameObject(a[0]));
    EXPECT_TRUE(all[1].isSameObject(a[1]));
    EXPECT_TRUE(all[2].isSameObject(c[0]));
    EXPECT_FALSE(donor->hasInstances());

    // Taking over from itself must change nothing, not empty or double the list.
    receiver->takeOverInstances(*receiver);
    EXPECT_EQ(receiver->getInstances().size(), 3u);

    OtherSpec other;
    // A schedule of another kind is refused with a one-entry trace and the receiver's runs are
    // left as they were.
    const JobSpecException e = UlmaroTest::thrownBy<JobSpecException>([&] { receiver->takeOverInstances(other); });
    EXPECT_EQ(e.getCode(), JobSpecException::JS_WRONG_TYPE);
    EXPECT_EQ(e.getTrace().size(), 1u);
    EXPECT_EQ(receiver->getInstances().size(), 3u);
}

TEST_F(ThreadSpecTest, ARunTakenOverBooksItsEndWithTheScheduleHoldingIt) {
    UlmaroTest::FakeClock clock(kTen * 1000);
    // Exit 3 makes the run fail, so its end books a retry delay with whichever schedule holds it.
    gate_.code = 3;
    SmartPointer<ThreadSpec> donor = lockedSpec("Job", &gate_);
    ASSERT_EQ(donor->start(), 0);
    remember(*donor);
    ASSERT_TRUE(eventually([&] { return gate_.started == 1; }));
    SmartPointer<ThreadSpec> receiver(new ThreadSpec(&UlmaroTest::gatedRun, &gate_));
    receiver->setName("Job");
    receiver->setRetryDelay(TimeSpan(300));
    receiver->setMaxRetry(2);
    receiver->setRepetitive(true);
    receiver->lock();
    // The receiver now holds the run; its retry settings (300 s, 2 retries) are the ones expected
    // to apply.
    receiver->takeOverInstances(*donor);
    // The donor goes before the run ends: the run must not reach it.
    const int32_t donorNextRun = donor->getNextRunSeconds();
    // The donor is destroyed while the run still goes, so the run's end must reach only the
    // receiver.
    donor = SmartPointer<ThreadSpec>();
    const int32_t before = receiver->getNextRunSeconds();
    gate_.release = true;
    ASSERT_TRUE(eventually([&] { return allEnded(*receiver); }));
    // One failure under the receiver's settings: 300 s later and 1 retry left, stamped kTen.
    EXPECT_EQ(receiver->getNextRunSeconds(), before + 300);
    EXPECT_EQ(receiver->getRetriesLeft(), 1);
    EXPECT_EQ(lastOutcomes(receiver->metrics(), "Job").second, static_cast<double>(kTen));
    EXPECT_NE(donorNextRun, before + 300);
}

TEST_F(ThreadSpecTest, ARunFreesItsNamedLocksWhenItsThreadEnds) {
    UlmaroTest::TempLockDir locks;
    UlmaroTest::FakeClock clock(kTen * 1000);
    MonopolyRegistry& registry = MonopolyRegistry::instance();
    // The test thread's id, used to free the names the test itself takes.
    const uint32_t self = Platform::currentThreadId();

    // A run that ends by itself.
    gate_.locksToTake = {"cron-test-finished"};
    gate_.release = true;
    SmartPointer<ThreadSpec> finished = lockedSpec("Finished", &gate_);
    ASSERT_EQ(finished->start(), 0);
    remember(*finished);
    ASSERT_TRUE(eventually([&] { return allEnded(*finished); }));
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(threads_.back()));
    EXPECT_TRUE(registry.monopolize("cron-test-finished"));
    registry.releaseThread(self);

    // A run abandoned past its deadline keeps its name while it still works.
    second_.locksToTake = {"cron-test-abandoned"};
    SmartPointer<ThreadSpec> slow(new ThreadSpec(&UlmaroTest::gatedRun, &second_));
    // 1 s time-out, and the 2 s advance below passes it, abandoning the held run.
    slow->setTimeout(TimeSpan(1));
    slow->setRepetitive(true);
    slow->lock();
    ASSERT_EQ(slow->start(), 0);
    remember(*slow);
    ASSERT_TRUE(eventually([&] { return second_.started == 1; }));
    clock.advance(2000);
    std::vector<JobKillReport> stopped;
    slow->checkInstances(&stopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].status, JobInstance::STATUS_TERMINATED);
    // Freeing names of ended threads must leave the abandoned run's name taken while its thread
    // still works.
    registry.releaseEndedThreads();
    EXPECT_FALSE(registry.monopolize("cron-test-abandoned"));
    second_.release = true;
    EXPECT_TRUE(UlmaroTest::waitUntilThreadGone(threads_.back()));
    // After the thread is gone the name is free, with no further releaseEndedThreads call.
    EXPECT_TRUE(registry.monopolize("cron-test-abandoned"));
    registry.releaseThread(self);
}

TEST_F(ThreadSpecTest, StartsFromAnotherThreadWhileCheckingKeepTheCountsRight) {
    gate_.release = true;
    // Limit 3; the gate is open so runs end quickly while another thread keeps starting them.
    SmartPointer<ThreadSpec> jobSpec = lockedSpec("Busy", &gate_, true, 3);
    std::atomic<bool> done{false};
    std::atomic<int32_t> started{0};
    std::vector<uint32_t> ids;
    std::thread starter([&] {
        for (int i = 0; i < 200; ++i) {
            if (jobSpec->start() == 0) ++started;
        }
        done = true;
    });
    int32_t collected = 0;
    // Checks and collections race the 200 starts; at no moment may more than 3 listed runs have
    // live threads.
    while (!done) {
        jobSpec->checkInstances();
        std::vector<InstanceResult> results;
        collected += jobSpec->collectFinished(results);
        // A run whose thread has ended waits to be collected without
        // counting against the limit: only the others are held to it.
        const std::vector<SmartPointer<ThreadInstance>> runs = jobSpec->getInstances();
        EXPECT_LE(std::count_if(runs.begin(), runs.end(), [](const auto& run) { return !run->hasThreadEnded(); }), 3);
    }
    starter.join();
    ASSERT_TRUE(eventually([&] { return allEnded(*jobSpec); }));
    std::vector<InstanceResult> results;
    collected += jobSpec->collectFinished(results);
    // Every accepted start must be collected exactly once: none lost, none counted twice.
    EXPECT_EQ(collected, started.load());
    EXPECT_GT(started.load(), 0);
    EXPECT_FALSE(jobSpec->hasInstances());
}

}  // namespace

namespace {

// A run that finds work a number of times, each taking some of the fake clock's time.
struct BusyRuns {
    // When set, each run advances this clock by millisecondsEach.
    UlmaroTest::FakeClock* clock = nullptr;
    int64_t millisecondsEach = 0;
    int32_t busy = 0;        // runs that find work; -1: every one
    int32_t lastCode = 0;    // what the run after them returns
    // Atomic because each run counts itself from its own thread.
    std::atomic<int32_t> runs{0};
};

int32_t busyRun(void* data) {
    auto& busy = *static_cast<BusyRuns*>(data);
    // Pre-increment numbers runs from 1: with busy = 3, runs 1 to 3 return kExitBusy and run 4
    // returns lastCode.
    const int32_t run = ++busy.runs;
    if (busy.clock != nullptr) busy.clock->advance(busy.millisecondsEach);
    return busy.busy < 0 || run <= busy.busy ? ThreadSpec::kExitBusy : busy.lastCode;
}

// With repeat-while-busy, a run that returns kExitBusy is started again inside the same instance,
// so each case still collects a single result.
TEST_F(ThreadSpecTest, ABusyRunStartsAgainWhileTheJobRepeatsAndItsTimeAllows) {
    struct Case {
        const char* name;
        bool repeat;
        int32_t timeoutSeconds;
        int64_t millisecondsEach;
        int32_t busy;
        int32_t lastCode;
        int32_t runs;
        int32_t exitCode;
    };
    // Traced: 3 busy runs then one finding nothing make 4; no repeat makes 1; always busy at 25 s
    // each with a 60 s time-out repeats after 25 and 50 s but not after 75 s, so 3; busy twice
    // then -1 makes 3 ending with -1.
    const Case cases[] = {
        {"until a run finds nothing", true, 0, 1000, 3, 0, 4, 0},
        {"a job that does not repeat", false, 0, 1000, 3, 0, 1, 0},
        {"no new run past the time-out", true, 60, 25000, -1, 0, 3, 0},
        {"a failed run ends the repetition", true, 0, 1000, 2, -1, 3, -1},
    };
    for (const Case& c : cases) {
        UlmaroTest::FakeClock clock(kTen * 1000);
        BusyRuns busy;
        busy.clock = &clock;
        busy.millisecondsEach = c.millisecondsEach;
        busy.busy = c.busy;
        busy.lastCode = c.lastCode;
        ThreadSpec jobSpec(&busyRun, &busy);
        jobSpec.setRepetitive(true);
        jobSpec.setRepeatWhileBusy(c.repeat);
        jobSpec.setTimeout(TimeSpan(c.timeoutSeconds));
        jobSpec.lock();
        ASSERT_EQ(jobSpec.start(), 0) << c.name;
        ASSERT_TRUE(eventually([&] { return allEnded(jobSpec); })) << c.name;
        std::vector<InstanceResult> results;
        ASSERT_EQ(jobSpec.collectFinished(results), 1) << c.name;
        EXPECT_EQ(busy.runs.load(), c.runs) << c.name;
        EXPECT_EQ(results[0].exitCode, c.exitCode) << c.name;
    }
}

TEST_F(ThreadSpecTest, AStopRequestEndsTheRepetition) {
    // The stop's grace passes in real time: the run notices at once.
    BusyRuns busy;
    // Busy every time and no fake clock, so only a stop can end the repetition.
    busy.busy = -1;
    ThreadSpec jobSpec(&busyRun, &busy);
    jobSpec.setRepetitive(true);
    jobSpec.setRepeatWhileBusy(true);
    jobSpec.lock();
    ASSERT_EQ(jobSpec.start(), 0);
    ASSERT_TRUE(eventually([&] { return busy.runs.load() > 2; }));
    // A 60 s grace, yet allEnded is checked right after: the run must see the stop between
    // repetitions and end at once, as STOPPED.
    const std::vector<JobKillReport> reports = jobSpec.killInstances(60000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(allEnded(jobSpec));
    std::vector<InstanceResult> results;
    ASSERT_EQ(jobSpec.collectFinished(results), 1);
    EXPECT_EQ(results[0].status, JobInstance::STATUS_STOPPED);
}

}  // namespace
