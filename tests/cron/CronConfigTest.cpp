/*
 * Tests how the cron builds jobs from configuration entries and what a reload does to the jobs it
 * already holds. Each test writes job entries with confEntry, reloads under the fake clock
 * starting at kTen, and reads back job fields, the list a job sits in, debug and coded log
 * messages, and metric series. A reload replaces changed jobs with new objects that take over
 * their runs, while jobs left out of the file, started special jobs and jobs given a bad new
 * operation keep their old object.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CronFixture.h"
#include "common/TimeTestSupport.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;

namespace {

const int64_t kTen = UlmaroTest::kCronTestStart;

// Turns seconds into the TimeSpan text the configuration stores.
std::string span(int32_t seconds) { return TimeSpan(seconds).toString(); }

// One job entry with its keys.
std::string jobEntry(const std::string& name, const std::string& keys) { return confEntry(name, "", "", keys); }
// A definition job running "Send" hourly, with any extra keys appended.
std::string sendJob(const std::string& name, const std::string& more = "") {
    return jobEntry(name, confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(3600)) + more);
}

class CronConfigTest : public UlmaroTest::FakeClockCronFixture {
protected:
    void reconfigure(const std::string& jobs) {
        configure(jobs);
        // Clearing first leaves only this load's messages in the capture.
        capture_.clear();
        cron().configureJobs();
    }

    // Where the job is: 0 active, 1 inactive, 2 special, 3 removed, 4 nowhere.
    int32_t placeOf(const std::string& name) {
        // findJob reports the list through the pointer; its returned job is not needed here.
        int32_t place = -1;
        cron().findJob(name, &place);
        return place;
    }

};

TEST_F(CronConfigTest, MissingKeysTakeTheirDefaults) {
    // Only operation and period are given, so every other field shows its default.
    reconfigure(jobEntry("Plain", confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(3600))));
    const SmartPointer<JobSpec> job = cron().findJob("Plain");
    ASSERT_FALSE(job.isNull());
    EXPECT_EQ(job->getDescription(), "");
    EXPECT_EQ(job->getPeriod().getSeconds(), 3600);
    EXPECT_EQ(job->getOffset().getSeconds(), 0);
    EXPECT_EQ(job->getSpread().getSeconds(), 0);
    // Defaults are 5 retries 5 s apart, a 30 s timeout, max-concurrent 0, repetitive, not tied to
    // the parent and not repeated while busy.
    EXPECT_EQ(job->getRetriesLeft(), 5);
    EXPECT_EQ(job->getRetryDelay().getSeconds(), 5);
    EXPECT_EQ(job->getTimeout().getSeconds(), 30);
    EXPECT_EQ(job->getMaxConcurrent(), 0u);
    EXPECT_TRUE(job->isRepetitive());
    EXPECT_FALSE(job->getDieWithParent());
    EXPECT_FALSE(job->getRepeatWhileBusy());
    EXPECT_TRUE(job->isLocked());
    EXPECT_EQ(job->getOperationName(), "Send");
    EXPECT_EQ(placeOf("Plain"), 0);
    // The texts are matched as logged, and hasDebug is given parts of lines, as the timeout line
    // stops before its value.
    for (const char* line : {"Cron: No description found for job \"Plain\". Using \"\".",
                             "Cron: No max-retreis found for job \"Plain\". Using 5.",
                             "Cron: No timeout found for job \"Plain\". Using ",
                             "Cron: No repetitive-switch found for job \"Plain\". Using true.",
                             "Cron: No die-with-parent-switch found for job \"Plain\". Using false.",
                             "Cron: No jump-start-switch found for job \"Plain\"."}) {
        EXPECT_TRUE(capture_.hasDebug(line)) << line;
    }
    // A period that is given is not reported as missing.
    EXPECT_FALSE(capture_.hasDebug("Cron: No period found"));
    // Defaults are reported as debug lines only; no coded message is logged.
    EXPECT_TRUE(capture_.coded().empty());
}

TEST_F(CronConfigTest, ConfiguredKeysAreTakenAndUntypedOnesCount) {
    // Entries with an empty type are still read: operation, period and max-concurrent here.
    reconfigure(jobEntry("Set", confEntry("operation", "", "Send") + confEntry("period", "", span(7200)) +
                                    confEntry("description", "String", "  nightly  ") +
                                    confEntry("max-retry", "Integer", "2") + confEntry("timeout", "TimeSpan", span(90)) +
                                    confEntry("max-concurrent", "", "3") + confEntry("die-with-parent", "Bool", "true") +
                                    confEntry("repeat-while-busy", "Bool", "true")));
    const SmartPointer<JobSpec> job = cron().findJob("Set");
    ASSERT_FALSE(job.isNull());
    EXPECT_EQ(job->getPeriod().getSeconds(), 7200);
    // The description is trimmed of its surrounding spaces.
    EXPECT_EQ(job->getDescription(), "nightly");
    EXPECT_EQ(job->getRetriesLeft(), 2);
    EXPECT_EQ(job->getTimeout().getSeconds(), 90);
    EXPECT_EQ(job->getMaxConcurrent(), 3u);
    EXPECT_TRUE(job->getDieWithParent());
    EXPECT_TRUE(job->getRepeatWhileBusy());
}

TEST_F(CronConfigTest, ActiveAndRepetitiveDecideThePlacement) {
    struct Case {
        const char* active;
        const char* repetitive;
        int32_t place;
    };
    // A job without an active entry counts as active; a non-repetitive job goes to the special
    // list unless inactive, and any inactive job goes to the inactive list.
    const Case cases[] = {{nullptr, "true", 0}, {"true", "true", 0}, {"false", "true", 1},
                          {nullptr, "false", 2}, {"true", "false", 2}, {"false", "false", 1}};
    std::string jobs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string keys = confEntry("repetitive", "Bool", cases[i].repetitive);
        if (cases[i].active != nullptr) keys += confEntry("active", "Bool", cases[i].active);
        jobs += sendJob("Job" + std::to_string(i), keys);
    }
    reconfigure(jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(placeOf("Job" + std::to_string(i)), cases[i].place) << i;
    }
    // The special ones started at once; the inactive one never.
    ASSERT_TRUE(UlmaroTest::eventually([] { return UlmaroTest::executorRuns.load() == 2; }));
    // The inactive non-repetitive job returns 9 when run by name, not the 21 a started run
    // returns.
    EXPECT_EQ(cron().runJob("Job5"), 9);
}

TEST_F(CronConfigTest, TheOperationNamesADefinitionOrABuiltIn) {
    struct Case {
        const char* type;
        const char* value;
        const char* result;  // "jobdef", "function", or the coded message
    };
    // JobDef or an empty type names a definition and Function a built-in, matched
    // case-sensitively; a name of the wrong kind or no such name is an unknown operation, and a
    // String type or no entry counts as missing; either failure leaves the job out.
    const Case cases[] = {
        {"JobDef", "Send", "jobdef"},   {"", "Send", "jobdef"},         {"Function", "Archiver", "function"},
        {"Function", "archiver", "E4"}, {"JobDef", "Nothing", "E4"},    {"Function", "Send", "E4"},
        {"String", "Send", "W11"},      {"JobDef", "Archiver", "E4"},   {nullptr, nullptr, "W11"},
    };
    for (const Case& c : cases) {
        // A fresh cron per case keeps an earlier case's job from being found.
        cron_.reset();
        const std::string operation = c.type != nullptr ? confEntry("operation", c.type, c.value) : "";
        reconfigure(jobEntry("Job", operation + confEntry("period", "TimeSpan", span(3600))));
        const std::string label = std::string(c.type != nullptr ? c.type : "-") + "/" + (c.value != nullptr ? c.value : "-");
        const std::string result = c.result;
        if (result == "jobdef" || result == "function") {
            const SmartPointer<JobSpec> job = cron().findJob("Job");
            ASSERT_FALSE(job.isNull()) << label;
            EXPECT_EQ(job->getOperationName(), c.value) << label;
            EXPECT_TRUE(capture_.hasDebug("Cron: Mapped operation \"" + std::string(c.value) + "\" to valid " + result))
                << label;
        } else if (result == "E4") {
            EXPECT_EQ(
                capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::UNKNOWN_OPERATION),
                (std::vector<std::string>{"jobs.Job.operation", c.value}))
                << label;
            EXPECT_EQ(placeOf("Job"), 4) << label;
        } else {
            EXPECT_EQ(capture_.parametersOf(LogCommons::WARNING, LogCommons::MODULE_CRON, CronMessages::ENTRY_MISSING),
                      std::vector<std::string>{"jobs.Job.operation"})
                << label;
            EXPECT_EQ(placeOf("Job"), 4) << label;
        }
    }
}

TEST_F(CronConfigTest, EveryJobCountsIntoTheCronsMetrics) {
    reconfigure(sendJob("Job"));
    const SmartPointer<JobSpec> first = cron().findJob("Job");
    ASSERT_FALSE(first.isNull());
    // The job's metrics object is the fixture's, so its counts land in the cron's registry.
    EXPECT_EQ(&static_cast<ThreadSpec&>(*first).metrics(), metrics_.get());
    // The job a reload makes too.
    reconfigure(sendJob("Job", confEntry("timeout", "TimeSpan", span(60))));
    const SmartPointer<JobSpec> second = cron().findJob("Job");
    ASSERT_FALSE(second.isNull());
    // The changed timeout makes the reload build a new object, which must share the same metrics.
    ASSERT_FALSE(second.isSameObject(first));
    EXPECT_EQ(&static_cast<ThreadSpec&>(*second).metrics(), metrics_.get());
}

TEST_F(CronConfigTest, ADefinitionJobNeedsARegisteredExecutor) {
    // Without an executor a definition job is logged as an unknown operation and left out.
    functions_.executor = nullptr;
    reconfigure(sendJob("Job"));
    EXPECT_TRUE(capture_.hasCoded(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::UNKNOWN_OPERATION));
    EXPECT_EQ(placeOf("Job"), 4);
}

TEST_F(CronConfigTest, ARepetitiveJobOfUnderAMinuteIsRefused) {
    // A missing period is treated as too short: the warning names the job and the job is left out.
    reconfigure(jobEntry("Bare", confEntry("operation", "JobDef", "Send")));
    EXPECT_EQ(capture_.parametersOf(LogCommons::WARNING, LogCommons::MODULE_CRON, CronMessages::PERIOD_TOO_SHORT),
              std::vector<std::string>{"Bare"});
    EXPECT_EQ(placeOf("Bare"), 4);
}

TEST_F(CronConfigTest, AReloadHandsTheRunsToTheNewJob) {
    reconfigure(sendJob("A", confEntry("max-concurrent", "Integer", "1")));
    const SmartPointer<JobSpec> old = cron().findJob("A");
    // The fake executor ends at once; the run stays listed until collected.
    ASSERT_EQ(cron().runJob("A"), 21);
    remember(old);
    reconfigure(sendJob("A", confEntry("max-concurrent", "Integer", "1") + confEntry("description", "String", "new")));
    const SmartPointer<JobSpec> fresh = cron().findJob("A");
    // The new description makes a new job object; the listed run moves to it, and the old object
    // is unlocked.
    EXPECT_FALSE(fresh.isSameObject(old));
    EXPECT_EQ(fresh->getDescription(), "new");
    EXPECT_FALSE(old->hasInstances());
    EXPECT_TRUE(fresh->hasInstances());
    EXPECT_FALSE(old->isLocked());
    // Once that run's thread has ended it no longer counts against the limit.
    ASSERT_TRUE(UlmaroTest::eventually([&] { return fresh->countRunning() == 0; }));
    // With the run ended, max-concurrent 1 allows the next one.
    EXPECT_EQ(cron().runJob("A"), 21);
    remember(fresh);
}

TEST_F(CronConfigTest, AJobGoneFromTheFileKeepsItsSchedule) {
    reconfigure(sendJob("A") + sendJob("B"));
    const SmartPointer<JobSpec> kept = cron().findJob("B");
    // B, left out of the next file, stays the same object with its next run unchanged.
    const int32_t nextRun = kept->getNextRunSeconds();
    reconfigure(sendJob("A"));
    EXPECT_TRUE(cron().findJob("B").isSameObject(kept));
    EXPECT_EQ(kept->getNextRunSeconds(), nextRun);
}

TEST_F(CronConfigTest, AShorterPeriodOnReloadErasesTheJob) {
    reconfigure(sendJob("A"));
    // Reloading with a 30 s period drops the job instead of keeping the old hourly one.
    reconfigure(jobEntry("A", confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(30))));
    EXPECT_TRUE(capture_.hasCoded(LogCommons::WARNING, LogCommons::MODULE_CRON, CronMessages::PERIOD_TOO_SHORT));
    EXPECT_EQ(placeOf("A"), 4);
}

TEST_F(CronConfigTest, AStartedSpecialJobIsNotReconfigured) {
    reconfigure(sendJob("S", confEntry("repetitive", "Bool", "false")));
    const SmartPointer<JobSpec> special = cron().findJob("S");
    remember(special);
    // A started special job keeps its object and its old description, with a debug note instead.
    reconfigure(sendJob("S", confEntry("repetitive", "Bool", "false") + confEntry("description", "String", "x")));
    EXPECT_TRUE(cron().findJob("S").isSameObject(special));
    EXPECT_EQ(special->getDescription(), "");
    EXPECT_TRUE(capture_.hasDebug("Cron: Special job \"S\" has already been started"));
}

TEST_F(CronConfigTest, ABadOperationOnReloadKeepsTheOldJobRunnable) {
    reconfigure(sendJob("A"));
    const SmartPointer<JobSpec> old = cron().findJob("A");
    // Both an unknown definition and a String-typed operation fail the reload; A keeps its old
    // locked object and still runs.
    for (const std::string& bad : {confEntry("operation", "JobDef", "Nothing"), confEntry("operation", "String", "x")}) {
        reconfigure(jobEntry("A", bad + confEntry("period", "TimeSpan", span(3600))));
        EXPECT_TRUE(cron().findJob("A").isSameObject(old));
        EXPECT_TRUE(old->isLocked());
    }
    EXPECT_EQ(cron().runJob("A"), 21);
    remember(old);
}

TEST_F(CronConfigTest, AChangedOperationIsTheOneTheJobRuns) {
    reconfigure(sendJob("A"));
    reconfigure(jobEntry("A", confEntry("operation", "Function", "Archiver") + confEntry("period", "TimeSpan", span(3600))));
    const SmartPointer<JobSpec> job = cron().findJob("A");
    EXPECT_EQ(job->getOperationName(), "Archiver");
    ASSERT_EQ(cron().runJob("A"), 21);
    remember(job);
    // The new built-in runs, and the old definition's executor does not.
    EXPECT_TRUE(UlmaroTest::eventually([] { return UlmaroTest::builtinRuns.load() == 1; }));
    EXPECT_EQ(UlmaroTest::executorRuns.load(), 0);
}

TEST_F(CronConfigTest, AJumpStartMakesANewJobDueAtOnce) {
    reconfigure(jobEntry("J", confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(86400)) +
                                  confEntry("jump-start", "Bool", "true")));
    // Jump-start puts the first run at the fake start time, kTen, instead of on the daily grid.
    EXPECT_EQ(cron().findJob("J")->getNextRunSeconds(), kTen);
    // A reload does not jump-start it again.
    reconfigure(jobEntry("J", confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(86400)) +
                                  confEntry("jump-start", "Bool", "true")));
    // The state records that the jump start has been done.
    EXPECT_EQ(cron().findJob("J")->getJumpStartState(), JobSpec::JUMP_START_DONE);
}

TEST_F(CronConfigTest, AJobMadeActiveFromTheInactiveListIsRearmedNotJumpStarted) {
    const std::string keys = confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(86400)) +
                             confEntry("jump-start", "Bool", "true");
    reconfigure(jobEntry("J", keys + confEntry("active", "Bool", "false")));
    EXPECT_EQ(placeOf("J"), 1);
    reconfigure(jobEntry("J", keys));
    EXPECT_EQ(placeOf("J"), 0);
    const SmartPointer<JobSpec> job = cron().findJob("J");
    // Moving from the inactive list leaves the jump-start state at none.
    EXPECT_EQ(job->getJumpStartState(), JobSpec::JUMP_START_NONE);
    // On its daily grid, not due at once.
    EXPECT_GT(job->getNextRunSeconds(), kTen);
}

TEST_F(CronConfigTest, TheLastRunTimeMovesTheNextRun) {
    // The stored last run kTen + 7200 plus the 3600 s period gives kTen + 10800, that is kTen + 3
    // × 3600.
    UlmaroTest::ScopedEnvironment stored("ARunTime", std::to_string(kTen + 7200));
    reconfigure(sendJob("A"));
    EXPECT_EQ(cron().findJob("A")->getNextRunSeconds(), kTen + 3 * 3600);
}

TEST_F(CronConfigTest, TheHelloJobIsPutBackDueAtOnce) {
    // The hello job is added due later, at kTen + 5000, and is not in the file.
    SmartPointer<JobSpec> hello = job(kHelloJobName, kTen + 5000);
    cron().addJob(handle(hello), 1);
    reconfigure("");
    // A reload, even of an empty file, puts it in the active list, due at kTen and locked.
    EXPECT_EQ(placeOf(kHelloJobName), 0);
    EXPECT_EQ(hello->getNextRunSeconds(), kTen);
    EXPECT_TRUE(hello->isLocked());
    // Bytes, not characters: a namesake in another encoding is not it.
    cron_.reset();
    cron().addJob(handle(job("\xC2\xAB" "hello" "\xC2\xBB", kTen + 5000)), 1);
    reconfigure("");
    // The name differs in its bytes, so this namesake stays in the list addJob put it in.
    EXPECT_EQ(placeOf("\xC2\xAB" "hello" "\xC2\xBB"), 1);
}

// Alerts and panels name a job's series before its first run: each job the
// cron holds has them from its configuration on. A job left out of the file
// keeps running, and its series; one the cron drops loses them.
TEST_F(CronConfigTest, EveryConfiguredJobHasItsSeriesFromTheStart) {
    // Collects the rendered lines of the job series, in the order the registry renders them.
    const auto series = [this] {
        std::vector<std::string> found;
        std::istringstream page(metrics_->registry().render());
        for (std::string line; std::getline(page, line);) {
            // rfind from position 0 is a prefix test.
            if (line.rfind("ulmaro_job_", 0) == 0) found.push_back(line);
        }
        return found;
    };
    // Broken names no existing definition, so it is left out and gets no series.
    reconfigure(sendJob("Send") + sendJob("Clean") +
                jobEntry("Broken", confEntry("operation", "JobDef", "NoSuchDefinition")));
    // Each job the cron holds starts with zeroed timestamps and both outcome counters at zero.
    EXPECT_EQ(series(), (std::vector<std::string>{
                            "ulmaro_job_last_success_timestamp_seconds{job_name=\"Clean\"} 0",
                            "ulmaro_job_last_success_timestamp_seconds{job_name=\"Send\"} 0",
                            "ulmaro_job_last_failure_timestamp_seconds{job_name=\"Clean\"} 0",
                            "ulmaro_job_last_failure_timestamp_seconds{job_name=\"Send\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Clean\",outcome=\"success\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Clean\",outcome=\"failure\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Send\",outcome=\"success\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Send\",outcome=\"failure\"} 0",
                        }));
    // A failure at 100 sets Clean's failure time to 100 and its failure count to 1.
    metrics_->jobOutcomes().record("Clean", false, 100);
    // Clean, left out, runs on and keeps what it did; Send, now too often, is dropped; Archive is new.
    reconfigure(jobEntry("Send", confEntry("operation", "JobDef", "Send") + confEntry("period", "TimeSpan", span(30))) +
                sendJob("Archive"));
    EXPECT_EQ(placeOf("Clean"), 0);
    EXPECT_EQ(placeOf("Send"), 4);
    // Clean keeps its recorded values, Send's series go with the dropped job, and Archive starts
    // at zero.
    EXPECT_EQ(series(), (std::vector<std::string>{
                            "ulmaro_job_last_success_timestamp_seconds{job_name=\"Archive\"} 0",
                            "ulmaro_job_last_success_timestamp_seconds{job_name=\"Clean\"} 0",
                            "ulmaro_job_last_failure_timestamp_seconds{job_name=\"Archive\"} 0",
                            "ulmaro_job_last_failure_timestamp_seconds{job_name=\"Clean\"} 100",
                            "ulmaro_job_runs_total{job_name=\"Archive\",outcome=\"success\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Archive\",outcome=\"failure\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Clean\",outcome=\"success\"} 0",
                            "ulmaro_job_runs_total{job_name=\"Clean\",outcome=\"failure\"} 1",
                        }));
}

}  // namespace
