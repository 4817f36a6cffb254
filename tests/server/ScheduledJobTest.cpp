#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cron/Cron.h"
#include "logger/ProtocolMessages.h"
#include "server/JobTestSupport.h"
#include "server/ServerFunctions.h"
#include "server/SiblingPrograms.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::eventually;
using UlmaroTest::JobSetUp;

namespace {

// Jobs of the configuration started by the cron, as at start-up: the
// core's functions given to the cron when it is made, the definitions
// read from their file, and jobs that are not repetitive started at once.
class ScheduledJobTest : public ::testing::Test {
protected:
    ~ScheduledJobTest() override {
        // Every run ends before the set-up it uses goes.
        for (const char* name : {"Cleaner", "Loader", "Archive"}) {
            const Cron::JobHandle job = cron().findJob(name);
            if (!job.isNull()) {
                EXPECT_TRUE(eventually([&] { return job->countRunning() == 0; })) << name;
            }
        }
    }

    Cron& cron() { return *setUp_.cron(); }
    // Configures the definitions file and the jobs, then reads both.
    void configureJobs(const std::string& jobs) {
        setUp_.configure(setUp_.directoryEntries() + confEntry("jobs", "FileName", setUp_.file("server.jobs"), jobs));
        EXPECT_TRUE(cron().configureJobDefinitions());
        cron().configureJobs();
    }
    static std::string onceJob(const std::string& name, const std::string& type, const std::string& operation) {
        return confGroup(name, confEntry("operation", type, operation) + confEntry("repetitive", "Bool", "false"));
    }

    JobSetUp setUp_;
};

TEST_F(ScheduledJobTest, ADefinitionJobRunsItsOperationsThroughTheServersExecutor) {
    const std::string marker = setUp_.write("marker/a.dat", "data");
    setUp_.write("server.jobs", "Clean {\n readdir \"" + setUp_.file("marker") + "/\" \"*.dat\"\n deletefiles\n}\n");
    configureJobs(onceJob("Cleaner", "JobDef", "Clean"));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(marker); }));
    EXPECT_FALSE(setUp_.hasError(ProtocolMessages::TEXT));
}

TEST_F(ScheduledJobTest, TheDataLoaderAndArchiverFunctionsStartTheirOwnPrograms) {
    setUp_.write("server.jobs", "");
    setUp_.standIn("do_load.bat", setUp_.recordingBody("loader", 0));
    setUp_.standIn("ulmaro_archiver", setUp_.recordingBody("archiver", 0));
    // One after the other: each job must start its own program, not the other's.
    configureJobs(onceJob("Loader", "Function", "DataLoader"));
    EXPECT_TRUE(eventually([&] { return setUp_.lines("loader.starts").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return cron().findJob("Loader")->countRunning() == 0; }));
    EXPECT_EQ(setUp_.lines("loader.args"), std::vector<std::string>{"--db_only"});
    EXPECT_FALSE(setUp_.exists("archiver.starts"));

    configureJobs(onceJob("Loader", "Function", "DataLoader") + onceJob("Archive", "Function", "Archiver"));
    EXPECT_TRUE(eventually([&] { return setUp_.lines("archiver.starts").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return cron().findJob("Archive")->countRunning() == 0; }));
    EXPECT_EQ(setUp_.lines("archiver.args"), (std::vector<std::string>{"-f", "ulmaro_filtrator.exe"}));
    EXPECT_EQ(setUp_.lines("loader.starts").size(), 1u);
}

}  // namespace
