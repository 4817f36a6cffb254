#include "server/Launchers.h"
#include "server/SiblingPrograms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/JobInstance.h"
#include "common/ThreadInstance.h"
#include "logger/ProtocolMessages.h"
#include "server/JobTestSupport.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::eventually;
using UlmaroTest::JobSetUp;
using UlmaroTest::YieldingClock;

namespace {

using Launcher = std::function<int32_t()>;

// clock_ is declared before setUp_, so it is constructed before the job setup and destroyed after
// it.
class LauncherTest : public ::testing::Test {
protected:
    UlmaroTest::Installed<YieldingClock> clock_;
    JobSetUp setUp_;

    // The pid of the first start a recording stand-in counted, once there is one.
    int32_t firstStart(const std::string& name) {
        // The recording body appends the shell's $$ to <name>.starts, so the first line is the pid
        // of the first start. If the wait times out, the expectation fails and 0 is returned
        // instead of a pid.
        EXPECT_TRUE(eventually([&] { return !setUp_.lines(name + ".starts").empty(); }));
        const std::vector<std::string> starts = setUp_.lines(name + ".starts");
        return starts.empty() ? 0 : std::stoi(starts[0]);
    }
};

// Each accepted exit code must map to 0, and the refused one to -1 with a NOT_ACCEPTED error of
// two parameters. The log is cleared before each refused run, so only that run's error is counted.
TEST_F(LauncherTest, ExitCodesAreAcceptedPerLauncher) {
    struct Case {
        std::string standIn;
        Launcher launch;
        std::vector<int32_t> accepted;
        int32_t refused;
    };
    const Case cases[] = {
        {"server_files_cleanup.sh", [this] { return executeServerCleanup(setUp_.coreRef()); }, {0}, 1},
        {"ulmaro_distserver", [this] { return executeDistServer(setUp_.coreRef()); }, {0, 2, 10, 20, 21}, 1},
        {"ulmaro_jobscheduler", [this] { return executeJobScheduler(setUp_.coreRef()); }, {0, 2}, 1},
        {"ulmaro_assetinfoparser", [this] { return executeAssetInfoParser(setUp_.coreRef()); }, {0}, 2},
    };
    for (const Case& c : cases) {
        for (const int32_t code : c.accepted) {
            setUp_.standIn(c.standIn, "exit " + std::to_string(code));
            EXPECT_EQ(c.launch(), 0) << c.standIn << " " << code;
        }
        setUp_.log().clear();
        setUp_.standIn(c.standIn, "exit " + std::to_string(c.refused));
        EXPECT_EQ(c.launch(), -1) << c.standIn;
        const std::vector<std::string> parameters = setUp_.errorParameters(ProtocolMessages::NOT_ACCEPTED);
        ASSERT_EQ(parameters.size(), 2u) << c.standIn;
        EXPECT_EQ(parameters[1], "Unknown");
    }
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::NOT_ACCEPTED)[0], "ulmaro_assetinfoparser.exe");
}

TEST_F(LauncherTest, ProgramsGetTheirArguments) {
    struct Case {
        std::string standIn;
        std::string recorder;
        Launcher launch;
        std::vector<std::string> arguments;
    };
    // The conf directory name holds a space. Each "-c" path must still arrive as one argument, not
    // split at the space.
    const std::string conf = setUp_.path() + "/conf dir/";
    const Case cases[] = {
        {"do_load.sh", "load", [this] { return executeDataLoader(setUp_.coreRef()); }, {"--db_only"}},
        {"ulmaro_archiver", "archiver", [this] { return executeArchiver(setUp_.coreRef()); }, {"-f", "ulmaro_filtrator.exe"}},
        {"map_maintainer.sh", "map", [this] { return executeMapMaintainer(setUp_.coreRef()); }, {"all"}},
        {"ulmaro_licensestatusconverter", "converter", [this] { return executeLicenseStatusConverter(setUp_.coreRef()); },
         {"-c", conf + "licensestatusconverter.conf"}},
        {"ulmaro_distserver", "dist", [this] { return executeDistServer(setUp_.coreRef()); }, {"-c", conf + "distserver.conf"}},
        {"ulmaro_sysinfocollector", "collector", [this] { return executeSysInfoCollector(setUp_.coreRef()); },
         {"-c", conf + "sysinfocollector.conf"}},
        {"generate_classvar_mapping.sh", "mapping", [this] { return executeGenerateClassvarMapping(setUp_.coreRef()); }, {}},
    };
    for (const Case& c : cases) {
        setUp_.standIn(c.standIn, setUp_.recordingBody(c.recorder, 0));
        EXPECT_EQ(c.launch(), 0) << c.standIn;
        EXPECT_EQ(setUp_.lines(c.recorder + ".args"), c.arguments) << c.standIn;
    }
}

// The file is written without the executable bit. One recorded start shows it still ran.
TEST_F(LauncherTest, ABatchFileWithoutItsScriptRunsThroughTheShell) {
    // Not executable: "/bin/sh remote_upload.bat" runs it.
    setUp_.write("bin/remote_upload.bat", setUp_.recordingBody("upload", 0));
    EXPECT_EQ(executeRemoteUpload(setUp_.coreRef()), 0);
    EXPECT_EQ(setUp_.lines("upload.starts").size(), 1u);
}

TEST_F(LauncherTest, AMissingFileIsNamedAsTheFileThatWouldRun) {
    EXPECT_EQ(executeDataLoader(setUp_.coreRef()), -1);
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::NO_PROGRAM_FILE),
              std::vector<std::string>{setUp_.path() + "/bin/do_load.bat"});
    EXPECT_TRUE(setUp_.log().hasDebug("Cannot start process \"DataLoader\" because the file"));
    setUp_.log().clear();
    EXPECT_EQ(executeDistServer(setUp_.coreRef()), -1);
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::NO_PROGRAM_FILE),
              std::vector<std::string>{setUp_.path() + "/bin/ulmaro_distserver"});
    setUp_.log().clear();
    EXPECT_EQ(executeScheduler(setUp_.coreRef(), SmartPointer<ProcessInstance>()), -1);
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::NO_PROGRAM_FILE),
              std::vector<std::string>{setUp_.path() + "/bin/ulmaro_scheduler"});
}

// Written with write rather than standIn, so the file is there but not executable. The TEXT error
// reports exit code -1 with a number that differs per launcher: 699 for the job scheduler, 513 for
// the archiver.
TEST_F(LauncherTest, AProgramThatCannotStartFails) {
    // There, but not executable.
    setUp_.write("bin/ulmaro_jobscheduler", "exit 0\n");
    EXPECT_EQ(executeJobScheduler(setUp_.coreRef()), -1);
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::TEXT),
              std::vector<std::string>{"Process exit code = -1. Functions 699"});
    setUp_.write("bin/ulmaro_archiver", "exit 0\n");
    EXPECT_EQ(executeArchiver(setUp_.coreRef()), -1);
    EXPECT_EQ(setUp_.log().coded().back().parameters,
              std::vector<std::string>{"Process exit code = -1. Functions 513"});
}

// Built with withBin false, so "Ulmaro.directories" has no bin key. Every launcher must fail on
// the missing key (CONF_KEY) before any file lookup, so no NO_PROGRAM_FILE error appears.
TEST(LauncherSetUpTest, WithoutTheBinKeyNothingStarts) {
    UlmaroTest::Installed<YieldingClock> clock;
    JobSetUp setUp("", false);
    const Launcher launchers[] = {
        [&setUp] { return executeDataLoader(setUp.coreRef()); },
        [&setUp] { return executeDistServer(setUp.coreRef()); },
        [&setUp] { return executeScheduler(setUp.coreRef(), SmartPointer<ProcessInstance>()); },
        [&setUp] { return executeMessageCentral(setUp.coreRef(), SmartPointer<ProcessInstance>()); },
    };
    for (const Launcher& launch : launchers) {
        setUp.log().clear();
        EXPECT_EQ(launch(), -1);
        EXPECT_EQ(setUp.errorParameters(ProtocolMessages::CONF_KEY),
                  std::vector<std::string>{"Ulmaro.directories.bin"});
        EXPECT_FALSE(setUp.hasError(ProtocolMessages::NO_PROGRAM_FILE));
    }
}

TEST_F(LauncherTest, AChildGetsNoDescriptorBeyondTheStandardOnes) {
    const std::string marker = setUp_.write("marker.txt", "x");
    // Left inheritable on purpose.
    const int fd = ::open(marker.c_str(), O_RDONLY);
    // At least 3, so the descriptor is not one of the standard three.
    ASSERT_GE(fd, 3);
    // The listing shows each descriptor's target. If "marker.txt" is missing from it, the child
    // did not inherit the open file.
    setUp_.standIn("refresh_webgui.sh", "ls -l /proc/$$/fd/ > '" + setUp_.file("fds.txt") + "'");
    EXPECT_EQ(executeRefreshWebGui(setUp_.coreRef()), 0);
    ::close(fd);
    const std::string listing = UlmaroTest::TempDir::read(setUp_.file("fds.txt"));
    EXPECT_EQ(listing.find("marker.txt"), std::string::npos) << listing;
}

TEST_F(LauncherTest, WithTheStopFlagMessageCentralStartsAndSchedulerDoesNot) {
    setUp_.standIn("ulmaro_messagecentral", setUp_.recordingBody("central", 10));
    setUp_.standIn("ulmaro_scheduler", setUp_.recordingBody("scheduler", 10));
    ServerFunctions::signalStop(setUp_.coreRef());
    EXPECT_EQ(executeScheduler(setUp_.coreRef(), SmartPointer<ProcessInstance>()), 0);
    EXPECT_EQ(executeDataLoader(setUp_.coreRef()), 0);
    EXPECT_EQ(executeDistServer(setUp_.coreRef()), 0);
    EXPECT_FALSE(setUp_.exists("scheduler.starts"));
    EXPECT_EQ(executeMessageCentral(setUp_.coreRef(), SmartPointer<ProcessInstance>()), 0);
    EXPECT_EQ(setUp_.lines("central.starts").size(), 1u);
    EXPECT_EQ(setUp_.coreRef().messageCentralControlState().load(), 2);
}

// A definition run on a job thread of its own, with its result.
class JobThread {
public:
    // The lambda captures the core's shared pointer and the job data by value, so the thread does
    // not depend on the definition reference staying valid. execute starts the run at once.
    JobThread(const JobSetUp& setUp, const std::string& name) {
        const CronJob& definition = JobSetUp::definition(name);
        thread_ = std::make_unique<ThreadInstance>(std::function<int32_t()>(
            [core = setUp.core(), data = definition.getJobData()] { return ServerFunctions::executeJob(core, data); }));
        thread_->execute();
    }
    ThreadInstance& thread() { return *thread_; }
    bool ended() { return thread_->getStatus() != JobInstance::STATUS_RUNNING; }
    int32_t exitCode() {
        // -99 stays when getExitCode does not set the code.
        int32_t code = -99;
        thread_->getExitCode(code);
        return code;
    }

private:
    std::unique_ptr<ThreadInstance> thread_;
};

TEST_F(LauncherTest, AThreadStopStopsTheChildAndItsGroupAndEndsTheRun) {
    const std::string data = setUp_.path() + "/data";
    setUp_.write("data/a.in", "1");
    setUp_.standIn("do_load.sh", "sleep 30 & echo $! > '" + setUp_.file("grandchild") + "'\n" +
                                     setUp_.recordingBody("load", 0, true));
    setUp_.define("Load {\n readdir \"" + data + "\" \"*.in\"\n dataloader\n deletefiles\n dataloader\n}\n");
    JobThread job(setUp_, "Load");
    const int32_t child = firstStart("load");
    ASSERT_TRUE(eventually([&] { return setUp_.exists("grandchild"); }));
    const int32_t grandchild = UlmaroTest::readNumberFile(setUp_.file("grandchild"));
    ASSERT_GT(grandchild, 0);
    // A non-forced stop with a 5000 bound returns 1. The run still ends with exit code 0 and
    // status STOPPED, and both the child and its backgrounded sleep must be gone.
    EXPECT_EQ(job.thread().stop(false, -1, 5000), 1);
    ASSERT_TRUE(eventually([&] { return job.ended(); }));
    EXPECT_EQ(job.thread().getStatus(), JobInstance::STATUS_STOPPED);
    EXPECT_EQ(job.exitCode(), 0);
    EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(child); }));
    EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(grandchild); }));
    EXPECT_TRUE(setUp_.log().hasDebug("was killed."));
    EXPECT_TRUE(setUp_.log().hasDebug("Stopped; the operations from 3 on are not run."));
    // Nothing after the stop ran: the file stays, the loader started once.
    EXPECT_TRUE(setUp_.exists("data/a.in"));
    EXPECT_EQ(setUp_.lines("load.starts").size(), 1u);
}

// Runs the same scenario twice: Direct calls dataloader itself, Nested reaches it through run
// "Load". Each round rewrites both data files and removes load.go and load.starts, so the next
// loader waits again and its first start is new.
TEST_F(LauncherTest, TheStopFlagDuringARunKeepsTheFilesTheLoaderDidNotLoad) {
    const std::string data = setUp_.path() + "/data";
    setUp_.standIn("do_load.sh", setUp_.recordingBody("load", 0, true));
    setUp_.define("Direct {\n readdir \"" + data + "\" \"*.in\"\n dataloader\n deletefiles\n}\n"
                  "Load {\n dataloader\n}\n"
                  "Nested {\n readdir \"" + data + "\" \"*.in\"\n run \"Load\"\n deletefiles\n}\n");
    for (const std::string name : {"Direct", "Nested"}) {
        setUp_.write("data/a.in", "1");
        setUp_.write("data/b.in", "2");
        ::unlink(setUp_.file("load.go").c_str());
        ::unlink(setUp_.file("load.starts").c_str());
        // Called again each round, after the previous round's signalStop.
        ServerFunctions::initialize(setUp_.coreRef());
        JobThread job(setUp_, name);
        firstStart("load");
        // The stop is signalled while the loader waits and only then released. The following
        // deletefiles must leave both files in place.
        ServerFunctions::signalStop(setUp_.coreRef());
        setUp_.write("load.go", "");
        ASSERT_TRUE(eventually([&] { return job.ended(); })) << name;
        EXPECT_EQ(job.exitCode(), 0) << name;
        EXPECT_TRUE(setUp_.exists("data/a.in")) << name;
        EXPECT_TRUE(setUp_.exists("data/b.in")) << name;
    }
}

// The first run holds the lock while its loader waits. A second run on the calling thread is
// refused with LOCK_HELD naming the definition. Once the first ends, a new run succeeds, and it
// does not wait because load.go now exists.
TEST_F(LauncherTest, MonopolizeHoldsTheDefinitionsLockUntilTheRunEnds) {
    setUp_.standIn("do_load.sh", setUp_.recordingBody("load", 0, true));
    setUp_.define("Locked {\n monopolize\n dataloader\n}\n");
    JobThread first(setUp_, "Locked");
    firstStart("load");
    EXPECT_EQ(setUp_.run("Locked"), -1);
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::LOCK_HELD), std::vector<std::string>{"Locked"});
    setUp_.write("load.go", "");
    ASSERT_TRUE(eventually([&] { return first.ended(); }));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(setUp_.run("Locked"), 0);
}

TEST_F(LauncherTest, AForcedEndOfTheJobThreadEndsItsChildAndGroupUnlessTheNextCoreReattachesIt) {
    struct Launch {
        const char* standIn;
        std::function<int32_t()> launcher;
        // Controlled programs are the ones a new core re-attaches.
        bool reattached;
    };
    // Two launches times three ways make six runs, named run1 to run6 so their files never
    // collide.
    const Launch launches[] = {
        {"do_load.sh", [this] { return executeDataLoader(setUp_.coreRef()); }, false},
        {"ulmaro_messagecentral", [this] { return executeMessageCentral(setUp_.coreRef(), SmartPointer<ProcessInstance>()); }, true},
    };
    struct Way {
        const char* what;
        std::function<void(std::unique_ptr<ThreadInstance>&)> end;
        bool handOver;
    };
    const Way ways[] = {
        {"stopped by force", [](std::unique_ptr<ThreadInstance>& t) { EXPECT_EQ(t->stop(true, -1, 0), 1); }, false},
        // As when its job is erased or the cron goes without a restart.
        {"released", [](std::unique_ptr<ThreadInstance>& t) { t.reset(); }, false},
        {"handed over", [](std::unique_ptr<ThreadInstance>& t) { EXPECT_EQ(t->handOver(), 1); }, true},
    };
    int n = 0;
    for (const Launch& launch : launches) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(launch.standIn) + ", " + way.what);
            const std::string name = "run" + std::to_string(++n);
            // Deaf to SIGTERM, as is the grandchild: only the group's SIGKILL ends them.
            setUp_.standIn(launch.standIn, "trap '' TERM\nsleep 30 & echo $! > '" + setUp_.file(name + ".grandchild") +
                                               "'\n" + setUp_.recordingBody(name, 10, true));
            // Held through a shared pointer so the lambda can still store the result after the
            // "released" way destroys the ThreadInstance.
            auto result = std::make_shared<std::atomic<int32_t>>(-99);
            auto thread = std::make_unique<ThreadInstance>(
                std::function<int32_t()>([result, run = launch.launcher] { return *result = run(); }));
            thread->execute();
            const int32_t child = firstStart(name);
            ASSERT_TRUE(eventually([&] { return setUp_.exists(name + ".grandchild"); }));
            const int32_t grandchild = UlmaroTest::readNumberFile(setUp_.file(name + ".grandchild"));
            ASSERT_GT(grandchild, 0);

            way.end(thread);
            // Waits up to 30 s for the launcher to return in every way, handed over included.
            EXPECT_TRUE(eventually([&] { return result->load() != -99; }, 30000));
            // Only message central handed over keeps both processes alive. In the other five
            // cases, the child and grandchild must be gone within 30 s.
            if (launch.reattached && way.handOver) {
                EXPECT_FALSE(UlmaroTest::isProcessGone(child));
                EXPECT_FALSE(UlmaroTest::isProcessGone(grandchild));
            } else {
                EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(child); }, 30000));
                EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(grandchild); }, 30000));
            }
            // Whatever is left ends here.
            setUp_.write(name + ".go", "");
            ::kill(grandchild, SIGKILL);
            // The .go file lets any surviving child finish; together with the SIGKILL to the
            // grandchild, no process outlives the round.
            EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(child); }, 30000));
        }
    }
}

}  // namespace
