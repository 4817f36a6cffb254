/*
 * Checks the cron's job bookkeeping on a fake clock. The tests cover refusing a taken name, a new
 * job taking over a removed namesake's runs, runJob, the queue listing and dump, and findJob and
 * eraseJob across the lists. Jobs are built through the fixture's job() and gates, and jobs whose
 * runs start threads are passed to remember so the fixture waits for them. The second argument of
 * addJob (0, 1 or 2) chooses where a job goes, and the tests read that from the listings.
 */
#include <gtest/gtest.h>

#include "CronFixture.h"
#include "common/TimeTestSupport.h"
#include "logger/LogCommons.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::eventually;

namespace {

// The fixture's start second, 2018-06-06T10:00:00 as the queue dump shows.
const int64_t kTen = UlmaroTest::kCronTestStart;

class CronJobsTest : public UlmaroTest::FakeClockCronFixture {};

// For every pairing of the two adds' second arguments, the second job named A is refused with 8
// and the listing stays as it was. This holds even though the refused job would be due earlier
// (kTen - 60 against kTen + 60).
TEST_F(CronJobsTest, ATakenNameIsRefusedAndChangesNothing) {
    for (const int32_t first : {0, 1, 2}) {
        // Resetting drops the cron, so each round starts from an empty one built by cron().
        cron_.reset();
        ASSERT_EQ(cron().addJob(handle(job("A", kTen + 60)), first), 0);
        const auto before = names(cron().listCronTab(true, true, true));
        for (const int32_t second : {0, 1, 2}) {
            EXPECT_EQ(cron().addJob(handle(job("A", kTen - 60)), second), 8) << first << second;
        }
        EXPECT_EQ(names(cron().listCronTab(true, true, true)), before);
        remember(cron().findJob("A"));
    }
}

// Old A is started twice and removed, so it waits in the removed list with two running instances.
// A fresh A with operation Send, the definition the fixture stores, takes over both runs and
// clears the removed list. With WinSAR or AppUsage it takes over nothing and is not listed at all.
TEST_F(CronJobsTest, ANewJobTakesOverTheRunsOfItsRemovedNamesake) {
    struct Case {
        const char* operation;
        bool takesOver;
    };
    for (const Case& c : {Case{"Send", true}, Case{"WinSAR", false}, Case{"AppUsage", false}}) {
        cron_.reset();
        SmartPointer<JobSpec> old = job("A", kTen - 60);
        ASSERT_EQ(cron().addJob(handle(old), 0), 0);
        ASSERT_EQ(old->start(), 0);
        ASSERT_EQ(old->start(), 0);
        remember(old);
        cron().removeJob("A");
        ASSERT_EQ(names(cron().getRemovedJobs()), std::vector<std::string>{"A"});
        SmartPointer<JobSpec> fresh = job("A", kTen + 60);
        fresh->setOperationName(c.operation);
        EXPECT_EQ(cron().addJob(handle(fresh), 1), 0) << c.operation;
        if (c.takesOver) {
            EXPECT_EQ(static_cast<ThreadSpec&>(*fresh).getInstances().size(), 2u);
            EXPECT_FALSE(old->hasInstances());
            EXPECT_TRUE(cron().getRemovedJobs().empty());
            EXPECT_EQ(names(cron().listCronTab(false, true, false)), std::vector<std::string>{"A"});
            EXPECT_TRUE(capture_.hasDebug("Cron: Existing job \"A\" was updated."));
        } else {
            EXPECT_FALSE(fresh->hasInstances()) << c.operation;
            EXPECT_EQ(names(cron().getRemovedJobs()), std::vector<std::string>{"A"});
            EXPECT_TRUE(cron().listCronTab(true, true, true).empty());
            EXPECT_TRUE(capture_.hasDebug("Cron: Existing job \"A\" was NOT updated."));
        }
    }
}

// runJob gives 9 for a job added with 1 and for an unknown name, and 21 when it starts a job. A
// second request for the non-repetitive Once gives 22.
TEST_F(CronJobsTest, RunJobStartsOnlyActiveJobs) {
    cron().addJob(handle(job("Active", kTen + 600)), 0);
    cron().addJob(handle(job("Inactive", kTen + 600)), 1);
    cron().addJob(handle(job("Once", kTen + 600, &second_, false)), 0);
    EXPECT_EQ(cron().runJob("Inactive"), 9);
    EXPECT_EQ(cron().runJob("Nobody"), 9);
    EXPECT_EQ(cron().runJob("Active"), 21);
    EXPECT_EQ(cron().runJob("Once"), 21);
    EXPECT_EQ(cron().runJob("Once"), 22);
    // The job keeps its place and its next run.
    EXPECT_EQ(cron().findJob("Active")->getNextRunSeconds(), kTen + 600);
    for (const char* name : {"Active", "Once"}) remember(cron().findJob(name));
    EXPECT_TRUE(capture_.hasDebug("Cron: Running job \"Active\"."));
}

// A job added with 2 is started at once and comes back repetitive although it was made
// non-repetitive. runJob then refuses it with 9 and logs that CatchProcess found no job.
TEST_F(CronJobsTest, ASpecialJobIsStartedWhenAddedAndNotRunOnRequest) {
    SmartPointer<JobSpec> special = job("Special", kTen + 600, &gate_, false);
    EXPECT_EQ(cron().addJob(handle(special), 2), 0);
    remember(special);
    EXPECT_TRUE(special->hasInstances());
    EXPECT_TRUE(special->isRepetitive());
    EXPECT_EQ(cron().runJob("Special"), 9);
    EXPECT_TRUE(capture_.hasDebug(" Cron: CatchProcess returns NULL for Job Special"));
}

// The queue lists from the job due first: Nine at 09:00, then Ten, then Eleven. The second flag
// appends the jobs added with 1 in their adding order. dumpQueue shows only queued jobs, one "  >
// " line each with its due time, joined by CRLF with no final line end.
TEST_F(CronJobsTest, TheListingRunsFromTheJobDueFirst) {
    cron().addJob(handle(job("Ten", kTen)), 0);
    cron().addJob(handle(job("Nine", kTen - 3600)), 0);
    cron().addJob(handle(job("Eleven", kTen + 3600)), 0);
    cron().addJob(handle(job("Off1", kTen)), 1);
    cron().addJob(handle(job("Off2", kTen)), 1);
    EXPECT_EQ(names(cron().listCronTab(true, false, false)), (std::vector<std::string>{"Nine", "Ten", "Eleven"}));
    EXPECT_EQ(names(cron().listCronTab(true, true, false)),
              (std::vector<std::string>{"Nine", "Ten", "Eleven", "Off1", "Off2"}));
    EXPECT_EQ(names(cron().listCronTab(false, true, true)), (std::vector<std::string>{"Off1", "Off2"}));
    EXPECT_EQ(cron().dumpQueue(),
              "Current job queue:\r\n  >  2018-06-06T09:00:00 Nine\r\n  >  2018-06-06T10:00:00 Ten\r\n"
              "  >  2018-06-06T11:00:00 Eleven");
}

// Gone is started and then removed, so findJob still finds it with place REMOVED, yet eraseJob
// refuses it with 9. eraseJob gives 1 for a queued job and 2 for one added with 1, and 9 once the
// job is gone. After that findJob returns null, and NOWHERE is both the reported place and
// lastFindPlace.
TEST_F(CronJobsTest, EraseFindsEveryListButTheRemovedOne) {
    SmartPointer<JobSpec> gone = job("Gone", kTen);
    cron().addJob(handle(gone), 0);
    ASSERT_EQ(gone->start(), 0);
    remember(gone);
    cron().removeJob("Gone");
    cron().addJob(handle(job("B", kTen + 10)), 0);
    cron().addJob(handle(job("A", kTen)), 0);
    cron().addJob(handle(job("C", kTen + 20)), 0);
    cron().addJob(handle(job("Off", kTen)), 1);
    int32_t place = -1;
    EXPECT_FALSE(cron().findJob("Gone", &place).isNull());
    EXPECT_EQ(place, CronEngine::REMOVED);
    EXPECT_EQ(cron().eraseJob("Gone"), 9);
    EXPECT_EQ(cron().eraseJob("B"), 1);
    EXPECT_EQ(names(cron().listCronTab(true, false, false)), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(cron().eraseJob("Off"), 2);
    EXPECT_EQ(cron().eraseJob("Off"), 9);
    EXPECT_TRUE(cron().findJob("Off", &place).isNull());
    EXPECT_EQ(place, CronEngine::NOWHERE);
    EXPECT_EQ(cron().lastFindPlace(), CronEngine::NOWHERE);
    EXPECT_TRUE(capture_.hasDebug("Cron: Attempted to erase job \"Gone\", but it does not exist."));
}

}  // namespace
