/*
 * Tests JobSpec scheduling through ThreadSpec, using a FakeClock, a +00:00 zone and scripted
 * random draws from ScopedJobRandom. A schedule keeps a period base on a grid of its period, and
 * its next run is the base plus the offset plus a delay below the spread. Moving on steps the base
 * until that run lies at least 30 seconds ahead, capped at the largest 32-bit second. Further
 * tests cover reset, the weekly grid, jump start, a stored run time, locking, assign, ordering and
 * the generator. steppedBase is the period-by-period reference that the computed grid must match.
 */
#include "cron/JobSpec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "common/JobSpecException.h"
#include "common/TimeTestSupport.h"
#include "cron/JobRandom.h"
#include "cron/ThreadSpec.h"
#include "CronTestSupport.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTimeZone.h"
#include "support/TempRegistry.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::FakeClock;
using UlmaroTest::ScopedJobRandom;
using UlmaroTest::ScopedTimeZone;
using UlmaroTest::utc;

namespace {

constexpr int32_t kHour = 3600;
// kTen is 10:00:00 UTC, in seconds; the fake clock takes it times 1000.
const int64_t kTen = utc(2018, 6, 6, 10, 0, 0);

class JobSpecTest : public ::testing::Test {
protected:
    // A +00:00 zone makes local grid boundaries fall on UTC ones. random_ starts with no scripted
    // values.
    JobSpecTest() : zone_(ScopedTimeZone::rule("+00:00")), random_({}) {}

    void setNow(int64_t seconds) { clock_.setRealtimeSeconds(seconds); }

    // A job schedule whose grid has its base at 10:00 (reset a minute before).
    void anchorAtTen(ThreadSpec& jobSpec, int32_t period = kHour) {
        jobSpec.setPeriod(TimeSpan(period));
        // At 09:59, reset anchors the grid on the next hour start, 10:00, which the ASSERT
        // confirms.
        setNow(kTen - 60);
        jobSpec.reset();
        ASSERT_EQ(jobSpec.getPeriodBase().getSeconds(), kTen);
    }

    FakeClock clock_{kTen * 1000};
    ScopedTimeZone zone_;
    ScopedJobRandom random_;
};

// The grid walked one period at a time, as the scheduler once did.
int64_t steppedBase(int64_t base, int64_t period, int64_t offset, int64_t r, int64_t now, bool keepBase) {
    const int64_t latest = std::numeric_limits<int32_t>::max();
    // The loop steps one period at a time, capped at the latest 32-bit second, until base + offset
    // + r - 30 (floored at 0) is no earlier than now, that is, until the run lies at least 30
    // seconds ahead. Without keepBase, one step is taken first. Example: base kTen, an hour
    // period, no offset or delay, now kTen+3571. The first step gives kTen+3600, and kTen+3570 is
    // before now, so a second step gives kTen+7200.
    const int64_t w = offset + r - 30;
    if (!keepBase) base = std::min(base + period, latest);
    while (std::max<int64_t>(base + w, 0) < now) base = std::min(base + period, latest);
    return base;
}

TEST_F(JobSpecTest, ANewScheduleIsDueAtItsConstruction) {
    ThreadSpec jobSpec;
    EXPECT_EQ(jobSpec.getNextRunSeconds(), kTen);
    EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), kTen);
    EXPECT_EQ(jobSpec.getName(), "Untitled");
    EXPECT_EQ(jobSpec.getOperationName(), "-NONE-");
    EXPECT_EQ(jobSpec.getKind(), JobSpec::KIND_THREAD);
    EXPECT_FALSE(jobSpec.isLocked());
    EXPECT_FALSE(jobSpec.isRepetitive());
    EXPECT_FALSE(jobSpec.isProcess());
}

TEST_F(JobSpecTest, NextRunFollowsTheGridAtLeastThirtySecondsAhead) {
    // At 10:59:30, base 11:00 minus 30 seconds is exactly now, so it stays; one second later it
    // moves to 12:00. With keepBase, kTen-30 keeps kTen while kTen-29 moves it. At kTen-20 without
    // keepBase there is still one step. 5 hours 10 seconds takes six steps.
    const struct {
        int64_t now;
        bool keepBase;
        int64_t base;
    } cases[] = {
        {kTen + 3570, false, kTen + kHour},      // 10:59:30: not earlier than now
        {kTen + 3571, false, kTen + 2 * kHour},  // 10:59:31: one period more
        {kTen - 20, false, kTen + kHour},        // always at least one period on
        {kTen - 30, true, kTen},                 // keeps the base
        {kTen - 29, true, kTen + kHour},
        {kTen + 5 * kHour + 10, true, kTen + 6 * kHour},
    };
    for (const auto& c : cases) {
        ThreadSpec jobSpec;
        anchorAtTen(jobSpec);
        setNow(c.now);
        jobSpec.computeNextRun(c.keepBase);
        // With no offset or spread, the next run equals the base.
        EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), c.base) << c.now - kTen;
        EXPECT_EQ(jobSpec.getNextRunSeconds(), c.base) << c.now - kTen;
    }
}

// Without a period the base is now itself, before or after kTen alike. The next run adds the
// offset 100 and the draw 7, which is below the spread 50: now + 107.
TEST_F(JobSpecTest, WithoutAPeriodTheNextRunIsNowPlusOffsetAndDelay) {
    ScopedJobRandom random({7});
    ThreadSpec jobSpec;
    jobSpec.setOffset(TimeSpan(100));
    jobSpec.setSpread(TimeSpan(50));
    for (const int64_t now : {kTen + 5000, kTen - 5000}) {
        setNow(now);
        jobSpec.computeNextRun(false);
        EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), now);
        EXPECT_EQ(jobSpec.getNextRunSeconds(), now + 107);
    }
}

// Each case is compared with steppedBase, including a year of one-minute periods, negative
// offsets, a gap of zero with the base kept, and a draw at the generator's top value.
TEST_F(JobSpecTest, AGridFarBehindGivesTheStepByStepResult) {
    const struct {
        int32_t period;
        int32_t offset;
        int32_t spread;
        int32_t r;
        int64_t behind;
        bool keepBase;
    } cases[] = {
        {60, 0, 0, 0, 365LL * 86400, false},      {60, 0, 0, 0, 365LL * 86400 + 17, true},
        {3600, 600, 1200, 1000, 86400 * 40 + 7, false}, {3600, -900, 0, 0, 86400 * 3 + 1, false},
        {86400, -86400 * 2, 0, 0, 86400 * 9, true},    {7, 5, 3, 2, 1000003, false},
        {604800, 0, 40000, 32767, 86400 * 400, false}, {60, 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        ScopedJobRandom random({c.r});
        ThreadSpec jobSpec;
        jobSpec.setPeriod(TimeSpan(c.period));
        setNow(kTen);
        jobSpec.reset();
        jobSpec.setOffset(TimeSpan(c.offset));
        jobSpec.setSpread(TimeSpan(c.spread));
        const int64_t base = jobSpec.getPeriodBase().getSeconds();
        const int64_t now = kTen + c.behind;
        setNow(now);
        jobSpec.computeNextRun(c.keepBase);
        // A spread of 0 gives no delay; otherwise the delay is the draw modulo the spread. For
        // example, 1000 % 1200 = 1000 and 2 % 3 = 2.
        const int64_t r = c.spread > 0 ? c.r % c.spread : 0;
        const int64_t expected = steppedBase(base, c.period, c.offset, r, now, c.keepBase);
        EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), expected) << c.period << " " << c.behind;
        EXPECT_EQ(jobSpec.getNextRunSeconds(), expected + c.offset + r) << c.period << " " << c.behind;
        // Whatever the gap, the next run is at least 30 seconds after now.
        EXPECT_GE(jobSpec.getNextRunSeconds(), now + 30);
    }
}

// 5000000000000 milliseconds is 5000000000 seconds, past 2147483647. Base and next run both clamp
// to that value, and computeNextRun(true) and reset leave them there.
TEST_F(JobSpecTest, AClockPast2038EndsTheGridAtTheLatestSecond) {
    const int64_t latest = std::numeric_limits<int32_t>::max();
    ThreadSpec jobSpec;
    anchorAtTen(jobSpec);
    clock_.setRealtime(5000000000000LL);
    jobSpec.computeNextRun(false);
    EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), latest);
    EXPECT_EQ(jobSpec.getNextRunSeconds(), latest);
    jobSpec.computeNextRun(true);
    EXPECT_EQ(jobSpec.getNextRunSeconds(), latest);
    jobSpec.reset();
    EXPECT_EQ(jobSpec.getNextRunSeconds(), latest);
}

// 10:20 gives 11:00. At 10:59:50, 11:00 minus 30 seconds is already past, so the next period,
// 12:00, is taken.
TEST_F(JobSpecTest, ResetAnchorsTheGridOnTheCurrentPeriod) {
    const struct {
        int64_t now;
        int64_t expected;
    } cases[] = {
        {kTen + 1200, kTen + kHour},      // 10:20 gives 11:00
        {kTen + 3590, kTen + 2 * kHour},  // 10:59:50 gives 12:00
    };
    for (const auto& c : cases) {
        ThreadSpec jobSpec;
        jobSpec.setPeriod(TimeSpan(kHour));
        setNow(c.now);
        jobSpec.reset();
        EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), c.expected);
        EXPECT_EQ(jobSpec.getNextRunSeconds(), c.expected);
    }
}

// A week's grid starts at local midnight on Monday, so a Wednesday afternoon gives the following
// Monday at 00:00 local, for the base and the next run alike.
TEST_F(JobSpecTest, AWeeklyGridStartsOnMondayInLocalTime) {
    auto zone = ScopedTimeZone::rule(UlmaroTest::kCentralEurope);
    ThreadSpec jobSpec;
    jobSpec.setPeriod(TimeSpan(604800));
    setNow(utc(2018, 6, 6, 13, 47, 12));  // Wednesday 15:47:12 local
    jobSpec.reset();
    EXPECT_EQ(jobSpec.getNextRun().toLocalString(false, false), "2018-06-11T00:00:00");
    EXPECT_EQ(jobSpec.getPeriodBase().toLocalString(false, false), "2018-06-11T00:00:00");
}

// jumpStart makes the next run now and marks it pending. While it is pending, a second jumpStart
// or a reset leaves the next run at 10:20, and reset anchors the base on the current period start,
// 10:00. markJumpStarted then gives DONE, and rearming gives NONE, even when repeated.
TEST_F(JobSpecTest, APendingJumpStartKeepsTheNextRun) {
    ThreadSpec jobSpec;
    jobSpec.setPeriod(TimeSpan(kHour));
    setNow(kTen + 1200);
    jobSpec.jumpStart();
    EXPECT_EQ(jobSpec.getJumpStartState(), JobSpec::JUMP_START_PENDING);
    EXPECT_EQ(jobSpec.getNextRunSeconds(), kTen + 1200);
    setNow(kTen + 1300);
    jobSpec.jumpStart();
    EXPECT_EQ(jobSpec.getNextRunSeconds(), kTen + 1200);
    jobSpec.reset();
    EXPECT_EQ(jobSpec.getNextRunSeconds(), kTen + 1200);
    EXPECT_EQ(jobSpec.getPeriodBase().getSeconds(), kTen);

    jobSpec.markJumpStarted();
    EXPECT_EQ(jobSpec.getJumpStartState(), JobSpec::JUMP_START_DONE);
    jobSpec.rearmJumpStart();
    EXPECT_EQ(jobSpec.getJumpStartState(), JobSpec::JUMP_START_NONE);
    jobSpec.rearmJumpStart();
    EXPECT_EQ(jobSpec.getJumpStartState(), JobSpec::JUMP_START_NONE);
}

// The stored value comes from the environment variable BackupRunTime, matching the job name
// Backup, and is set or unset per case. With no value or a non-number, the next run stays at 11:00
// from reset. A stored run plus one period, truncated to the grid, replaces the next run only if
// it is later: 10:00 gives 11:00, so no change, and 11:30 gives 12:00. A pending jump start keeps
// 10:20.
TEST_F(JobSpecTest, LoadRunTimeOnlyMovesTheNextRunLater) {
    UlmaroTest::TempRegistry registry;
    const struct {
        const char* stored;  // nullptr: no value
        bool jumpStart;
        int64_t expected;
    } cases[] = {
        {nullptr, false, kTen + kHour},
        {"abc", false, kTen + kHour},
        {"1528279200", false, kTen + kHour},  // 10:00: its next period is 11:00, not later
        {"1528284600", false, kTen + 2 * kHour},  // 11:30: 12:30 truncated to 12:00
        {"1528284600", true, kTen + 1200},
    };
    for (const auto& c : cases) {
        UlmaroTest::ScopedEnvironment stored("BackupRunTime",
                                             c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
        ThreadSpec jobSpec;
        jobSpec.setName("Backup");
        jobSpec.setPeriod(TimeSpan(kHour));
        setNow(kTen + 1200);
        if (c.jumpStart) jobSpec.jumpStart();
        jobSpec.reset();
        jobSpec.loadRunTime();
        EXPECT_EQ(jobSpec.getNextRunSeconds(), c.expected) << (c.stored ? c.stored : "none");
    }
    // A name the resource store cannot hold is no value.
    ThreadSpec refused;
    refused.setName("../../x");
    refused.setPeriod(TimeSpan(kHour));
    refused.reset();
    const int32_t before = refused.getNextRunSeconds();
    refused.loadRunTime();
    EXPECT_EQ(refused.getNextRunSeconds(), before);
}

// Each computeNextRun(true) takes a fresh draw. Without a period, the next run is kTen plus the
// draw modulo the spread, and a spread of 0 or 1 always gives 0. With spread 100, the draws 10, 20
// and 130 give 10, 20 and 30.
TEST_F(JobSpecTest, TheRandomDelayStaysBelowTheSpreadAndIsDrawnAfresh) {
    const struct {
        int32_t spread;
        std::vector<int32_t> drawn;
        std::vector<int32_t> delays;
    } cases[] = {
        {0, {5}, {0, 0}},
        {1, {5}, {0, 0}},
        {40000, {32767}, {32767}},
        {100, {10, 20, 130}, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        ScopedJobRandom random(c.drawn);
        ThreadSpec jobSpec;
        jobSpec.setSpread(TimeSpan(c.spread));
        for (const int32_t delay : c.delays) {
            jobSpec.computeNextRun(true);
            EXPECT_EQ(jobSpec.getNextRunSeconds(), kTen + delay) << c.spread;
        }
    }
}

// The same seed repeats the sequence. Values stay within 0..32767, and values above 30000 appear
// among 1000 draws.
TEST_F(JobSpecTest, TheGeneratorGivesValuesUpTo32767AndRepeatsFromItsSeed) {
    JobRandom::seed(12345);
    std::vector<int32_t> first;
    for (int i = 0; i < 1000; ++i) first.push_back(JobRandom::next());
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](int32_t v) { return v >= 0 && v <= 32767; }));
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 30000);
    JobRandom::seed(12345);
    for (const int32_t value : first) EXPECT_EQ(JobRandom::next(), value);
}

// Each setter on a locked spec must throw JS_LOCKED, with no extra text and a single trace entry,
// and must leave every field in the snapshot as it was.
TEST_F(JobSpecTest, ALockedScheduleRefusesEverySetter) {
    ThreadSpec other;
    const struct {
        const char* name;
        std::function<void(JobSpec&)> call;
    } setters[] = {
        {"setName", [](JobSpec& s) { s.setName("changed"); }},
        {"setDescription", [](JobSpec& s) { s.setDescription("changed"); }},
        {"setPeriod", [](JobSpec& s) { s.setPeriod(TimeSpan(1)); }},
        {"setOffset", [](JobSpec& s) { s.setOffset(TimeSpan(1)); }},
        {"setSpread", [](JobSpec& s) { s.setSpread(TimeSpan(1)); }},
        {"setTimeout", [](JobSpec& s) { s.setTimeout(TimeSpan(1)); }},
        {"setRetryDelay", [](JobSpec& s) { s.setRetryDelay(TimeSpan(1)); }},
        {"setMaxRetry", [](JobSpec& s) { s.setMaxRetry(1); }},
        {"setMaxConcurrent", [](JobSpec& s) { s.setMaxConcurrent(1); }},
        {"setRepetitive", [](JobSpec& s) { s.setRepetitive(false); }},
        {"setDieWithParent", [](JobSpec& s) { s.setDieWithParent(false); }},
        {"assign", [&](JobSpec& s) { s.assign(other); }},
        {"jumpStart", [](JobSpec& s) { s.jumpStart(); }},
        {"markJumpStarted", [](JobSpec& s) { s.markJumpStarted(); }},
        {"rearmJumpStart", [](JobSpec& s) { s.rearmJumpStart(); }},
        {"reset", [](JobSpec& s) { s.reset(); }},
    };
    const auto snapshot = [](const JobSpec& s) {
        return s.getName() + "|" + s.getDescription() + "|" + s.getPeriod().toString() + s.getOffset().toString() +
               s.getSpread().toString() + s.getTimeout().toString() + s.getRetryDelay().toString() + "|" +
               std::to_string(s.getRetriesLeft()) + std::to_string(s.getMaxConcurrent()) +
               std::to_string(s.isRepetitive()) + std::to_string(s.getDieWithParent()) +
               std::to_string(s.getJumpStartState()) + "|" + std::to_string(s.getNextRunSeconds()) +
               std::to_string(s.getPeriodBase().getSeconds());
    };
    for (const auto& setter : setters) {
        ThreadSpec jobSpec;
        jobSpec.setName("Job");
        jobSpec.setDescription("text");
        jobSpec.setPeriod(TimeSpan(kHour));
        jobSpec.setMaxRetry(3);
        jobSpec.setRepetitive(true);
        jobSpec.setDieWithParent(true);
        jobSpec.markJumpStarted();
        jobSpec.lock();
        const std::string before = snapshot(jobSpec);
        // The clock moves during the call, so a setter that recomputed the run before throwing
        // would show in the snapshot. The clock is set back for the next spec.
        setNow(kTen + 777);
        const JobSpecException e = UlmaroTest::thrownBy<JobSpecException>([&] { setter.call(jobSpec); });
        EXPECT_EQ(e.getCode(), JobSpecException::JS_LOCKED) << setter.name;
        EXPECT_EQ(e.getExtraText(), "") << setter.name;
        EXPECT_EQ(e.getTrace().size(), 1u) << setter.name;
        EXPECT_EQ(snapshot(jobSpec), before) << setter.name;
        setNow(kTen);
    }
}

// assign copies the settings, the operation name and the started flag, but the target keeps its
// own grid, next run, jump-start state and lock. It was built at kTen+5000 without a period, so
// its base is kTen+5000.
TEST_F(JobSpecTest, AssignCopiesTheSettingsAndKeepsItsOwnState) {
    UlmaroTest::RunGate gate;
    // The gate is open, so the source's run can finish at once.
    gate.release = true;
    ThreadSpec source(&UlmaroTest::gatedRun, &gate);
    source.setName("Source");
    source.setOperationName("Definition");
    source.setDescription("text");
    source.setPeriod(TimeSpan(kHour));
    source.setOffset(TimeSpan(60));
    source.setSpread(TimeSpan(5));
    source.setTimeout(TimeSpan(30));
    source.setRetryDelay(TimeSpan(9));
    source.setMaxRetry(4);
    source.setMaxConcurrent(2);
    source.setRepetitive(false);
    source.setDieWithParent(true);
    source.jumpStart();
    source.lock();
    // start returns 0 when it launches a run. The copy later gets 1, because it counts as started.
    ASSERT_EQ(source.start(), 0);

    setNow(kTen + 5000);
    ThreadSpec target;
    const int32_t targetNext = target.getNextRunSeconds();
    target.assign(source);
    EXPECT_EQ(target.getName(), "Source");
    EXPECT_EQ(target.getOperationName(), "Definition");
    EXPECT_EQ(target.getDescription(), "text");
    EXPECT_EQ(target.getPeriod().getSeconds(), kHour);
    EXPECT_EQ(target.getOffset().getSeconds(), 60);
    EXPECT_EQ(target.getSpread().getSeconds(), 5);
    EXPECT_EQ(target.getTimeout().getSeconds(), 30);
    EXPECT_EQ(target.getRetryDelay().getSeconds(), 9);
    EXPECT_EQ(target.getRetriesLeft(), 4);
    EXPECT_EQ(target.getMaxConcurrent(), 2u);
    EXPECT_FALSE(target.isRepetitive());
    EXPECT_TRUE(target.getDieWithParent());
    EXPECT_TRUE(target.hasStarted());
    // Its own grid, next run, jump-start state and lock.
    EXPECT_EQ(target.getNextRunSeconds(), targetNext);
    EXPECT_EQ(target.getPeriodBase().getSeconds(), kTen + 5000);
    EXPECT_EQ(target.getJumpStartState(), JobSpec::JUMP_START_NONE);
    EXPECT_FALSE(target.isLocked());
    // A started copy does not run again.
    target.lock();
    EXPECT_EQ(target.start(), 1);
    // Waits for the source's run to end before source and gate, which that run uses, are
    // destroyed.
    ASSERT_TRUE(UlmaroTest::eventually([&] { return source.countRunning() == 0; }));
}

// compare goes by next run alone, so two fresh specs compare as 0, while == and < go by name. Once
// b moves 10 seconds later, compare, runsLater and runsEarlier follow the next run.
TEST_F(JobSpecTest, OrderIsByNextRunAndIdentityByName) {
    SmartPointer<JobSpec> a(new ThreadSpec());
    SmartPointer<JobSpec> b(new ThreadSpec());
    a->setName("a");
    b->setName("b");
    EXPECT_EQ(a->compare(*b), 0);
    EXPECT_FALSE(*a == *b);
    EXPECT_TRUE(*a < *b);
    EXPECT_TRUE(*b >= *a);
    EXPECT_FALSE(runsLater(a, b));
    EXPECT_FALSE(runsEarlier(a, b));
    setNow(kTen + 10);
    b->computeNextRun(false);
    EXPECT_EQ(a->compare(*b), -1);
    EXPECT_EQ(b->compare(*a), 1);
    EXPECT_TRUE(runsLater(b, a));
    EXPECT_TRUE(runsEarlier(a, b));
    // The same name makes the specs equal, even though their next runs differ.
    b->setName("a");
    EXPECT_TRUE(*a == *b);
    // Names compare byte-wise: 0xE9 sorts after every ASCII letter.
    b->setName("\xE9");
    EXPECT_TRUE(*a < *b);
}

}  // namespace
