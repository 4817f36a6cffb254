/*
 * Runs cron cycles, reloads and listings on three threads at once over twelve jobs, then checks
 * that each job sits in exactly one of the cron's lists. Jobs 1, 5 and 9 are non-repetitive and
 * jobs 2, 6 and 10 inactive, so reloads touch every kind of list while the cycles run the jobs.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "CronFixture.h"
#include "common/TimeTestSupport.h"
#include "support/FakeClock.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;

namespace {

const int64_t kTen = UlmaroTest::kCronTestStart;

class CronConcurrencyTest : public UlmaroTest::FakeClockCronFixture {};

TEST_F(CronConcurrencyTest, ReloadsAndListingsDuringCyclesKeepEveryJobInOneList) {
    std::string jobs;
    const int32_t kJobs = 12;
    for (int32_t i = 0; i < kJobs; ++i) {
        std::string keys = confEntry("operation", "Function", "Archiver") +
                           confEntry("period", "TimeSpan", TimeSpan(120).toString());
        if (i % 4 == 1) keys += confEntry("repetitive", "Bool", "false");
        if (i % 4 == 2) keys += confEntry("active", "Bool", "false");
        jobs += confEntry("J" + std::to_string(i), "", "", keys);
    }
    configure(jobs);
    // Only the outcome matters here, not the texts.
    UlmaroTest::ScopedLogSettings quiet(1, 0);
    cron().configureJobs();
    std::atomic<bool> done{false};
    std::thread cycles([&] {
        for (int32_t cycle = 0; cycle < 20; ++cycle) {
            cron().checkActiveJobs();
            cron().pruneRemovedJobs();
            // With a two-minute period and 60 s steps, jobs fall due every other cycle over 20
            // minutes of fake time.
            clock_.advance(60000);
        }
        done = true;
    });
    std::thread reloads([&] {
        while (!done) cron().configureJobs();
    });
    std::thread listings([&] {
        while (!done) {
            cron().listCronTab(true, true, true);
            cron().getRemovedJobs();
            cron().runJob("J0");
            cron().dumpQueue();
        }
    });
    cycles.join();
    reloads.join();
    listings.join();
    std::map<std::string, int32_t> seen;
    for (const auto& job : cron().listCronTab(true, true, true)) ++seen[job->getName()];
    for (const auto& job : cron().getRemovedJobs()) ++seen[job->getName()];
    // Each name counted once across the current tab and the removed list, with no extra names,
    // shows that no job was lost or duplicated.
    for (int32_t i = 0; i < kJobs; ++i) EXPECT_EQ(seen["J" + std::to_string(i)], 1) << i;
    EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
    // Built-in runs show the cycles really started jobs.
    EXPECT_GT(UlmaroTest::builtinRuns.load(), 0);
}

}  // namespace
