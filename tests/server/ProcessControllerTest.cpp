/*
 * Tests processController and controlProcess, which start the scheduler program, wait for its end
 * and, by its exit code, end the control, restart the program or give up, writing a state word as
 * they go. Each test installs a fake clock and a JobSetUp, and puts a shell script in the
 * scheduler's place that appends its pid to scheduler.starts. The script can wait for a "go" file,
 * which holds a start open while the test moves the clock, checks the hang file or stops the
 * thread. The fixture's control() hands the controller {2, 20, 21} as codes that give up at once
 * and {0, 10} as codes of a normal end.
 */
#include "server/ProcessController.h"
#include "server/SiblingPrograms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/JobInstance.h"
#include "common/ThreadInstance.h"
#include "logger/LogCommons.h"
#include "logger/ProtocolMessages.h"
#include "server/Launchers.h"
#include "server/JobTestSupport.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::eventually;
using UlmaroTest::JobSetUp;
using UlmaroTest::YieldingClock;

namespace {

// The program's file name, which the controller puts into its debug lines and error parameters, as
// the expectations below check.
const char* const kFile = "ulmaro_scheduler.exe";

class ProcessControllerTest : public ::testing::Test {
protected:
    // The controller's timing reads this clock, so the tests move time with advance, setStride and
    // setStill instead of waiting in real time.
    UlmaroTest::Installed<YieldingClock> clock_;
    JobSetUp setUp_;
    // The state word the controller writes: the tests expect 2 after a control has ended and 0
    // while the program runs, and they set 7 to see whether a call touches it.
    std::atomic<int32_t> state_{2};

    // The scheduler stand-in: counts its starts in "scheduler.starts" and
    // runs the body with $n set to the number of this start. The prologue
    // runs before the start is counted.
    void standIn(const std::string& body, const std::string& prologue = "") {
        const std::string starts = setUp_.file("scheduler.starts");
        // The script appends its own pid ($$), so line k of scheduler.starts holds the pid of
        // start k, and $n is k; the hang and stop tests read line one to check that process is
        // gone.
        setUp_.standIn("ulmaro_scheduler",
                       prologue + "echo $$ >> '" + starts + "'\nn=$(wc -l < '" + starts + "')\n" + body);
    }
    // Waits, at this start, until the test creates "go".
    std::string waitForGo() const { return "while [ ! -e '" + setUp_.file("go") + "' ]; do sleep 0.01; done\n"; }
    // Each call starts a new process; the no-process test instead passes a null pointer of the
    // same type.
    SmartPointer<ProcessInstance> start() { return SiblingPrograms::startProgram(setUp_.coreRef(), "scheduler", "Test"); }
    size_t starts() const { return setUp_.lines("scheduler.starts").size(); }
    // Returns kControlGaveUp, kControlNormalEnd or kControlNoProcess, as the tests below expect.
    int32_t control() { return processController(setUp_.coreRef(), start(), state_, {2, 20, 21}, {0, 10}, kFile); }
    // Counts debug lines that contain the fragment anywhere, so a repeated message is counted once
    // per line.
    int32_t countDebug(const std::string& fragment) {
        int32_t count = 0;
        for (const std::string& line : setUp_.log().debugLines()) {
            if (line.find(fragment) != std::string::npos) ++count;
        }
        return count;
    }
    // Whether the file was written after the test clock's time (by a stand-in, in real time).
    bool touchedSince(const std::string& path) {
        struct stat info{};
        // Both sides are whole seconds and the comparison is strict. For example, a clock at 5999
        // ms gives 5, so a file written at second 5 does not count and one written at second 6
        // does.
        return ::stat(path.c_str(), &info) == 0 && info.st_mtime > clock_.realtimeMilliseconds() / 1000;
    }
    // Sets the last-write time of a file, in the fake clock's seconds.
    static void touchAt(const std::string& path, int64_t seconds) {
        // Sets both the access time and the modification time to the given second, with zero
        // nanoseconds.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(ProcessControllerTest, NormalEndCodesEndTheControl) {
    // Code 10 and code 0 each make controlProcess return 0 and reset the state word from 7 to 2.
    // The program starts once per code, so there are two starts in all.
    for (const int32_t code : {10, 0}) {
        standIn("exit " + std::to_string(code));
        state_ = 7;
        EXPECT_EQ(controlProcess(setUp_.coreRef(), start(), state_, kFile), 0) << code;
        EXPECT_EQ(state_.load(), 2);
        EXPECT_TRUE(setUp_.log().hasDebug("finished legally"));
    }
    EXPECT_EQ(starts(), 2u);
}

TEST_F(ProcessControllerTest, NoRestartCodesGiveUpAtOnce) {
    for (const int32_t code : {2, 20, 21}) {
        ::unlink(setUp_.file("scheduler.starts").c_str());
        // scheduler.starts was unlinked above, so starts() counts this code's starts only. The log
        // is cleared so that each code's error parameters are read on their own.
        setUp_.log().clear();
        standIn("exit " + std::to_string(code));
        EXPECT_EQ(control(), kControlGaveUp) << code;
        EXPECT_EQ(starts(), 1u) << code;
        // The ENDED_BADLY and GIVES_UP errors carry only the file name as their parameter.
        EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::ENDED_BADLY), std::vector<std::string>{kFile});
        EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::GIVES_UP), std::vector<std::string>{kFile});
        EXPECT_FALSE(
            setUp_.log().hasCoded(LogCommons::NOTICE, LogCommons::MODULE_PROTOCOL, ProtocolMessages::RESTARTING));
    }
    standIn("exit 2");
    // The plain controlProcess reports giving up as -1, where processController returns
    // kControlGaveUp.
    EXPECT_EQ(controlProcess(setUp_.coreRef(), start(), state_, kFile), -1);
}

TEST_F(ProcessControllerTest, TheThirdQuickFailureGivesUp) {
    // Code 1 is in neither list, so the program is restarted: three starts give three errors 26,
    // two RESTARTING notices (the third failure gives up instead of restarting) and a single error
    // 29.
    standIn("exit 1");
    EXPECT_EQ(control(), kControlGaveUp);
    EXPECT_EQ(starts(), 3u);
    EXPECT_EQ(setUp_.countErrors(26), 3);
    EXPECT_EQ(setUp_.log().countCoded(LogCommons::NOTICE, LogCommons::MODULE_PROTOCOL, ProtocolMessages::RESTARTING),
              2);
    EXPECT_EQ(setUp_.countErrors(29), 1);
    EXPECT_TRUE(setUp_.log().hasDebug("Tried to restart ulmaro_scheduler.exe 3 times on a row, but it won't run"));
    EXPECT_EQ(state_.load(), 2);
}

TEST_F(ProcessControllerTest, AnEndLongAfterTheLastStartResetsTheCount) {
    // Starts 1 and 2 fail at once, start 3 fails only after "go", and start 4 ends with 10.
    standIn("case $n in 1|2) exit 1;; 3) " + waitForGo() + " exit 1;; esac\nexit 10");
    std::atomic<int32_t> result{-99};
    std::thread controller([&] { result = control(); });
    EXPECT_TRUE(eventually([&] { return starts() == 3; }));
    // The third failure comes 601 seconds after its start, so the quick failures are no longer
    // counted together. The controller starts a fourth time instead of giving up, and that start's
    // code 10 ends the control normally.
    clock_.advance(601 * 1000);
    setUp_.write("go", "");
    controller.join();
    EXPECT_EQ(result.load(), kControlNormalEnd);
    EXPECT_EQ(starts(), 4u);
    EXPECT_FALSE(setUp_.hasError(29));
}

TEST_F(ProcessControllerTest, WithoutAHangFileEachCheckIsSkipped) {
    // Each step of the clock moves 100 seconds, so hang checks come round while the program waits
    // for "go"; with no hang file each one is skipped and logged.
    clock_.setStride(100 * 1000);
    standIn(waitForGo() + "exit 10");
    std::atomic<int32_t> result{-99};
    std::thread controller([&] { result = control(); });
    EXPECT_TRUE(eventually([&] { return countDebug("No hang file detected - hang check skipped") >= 3; }));
    setUp_.write("go", "");
    controller.join();
    EXPECT_EQ(result.load(), kControlNormalEnd);
    EXPECT_EQ(starts(), 1u);
}

TEST_F(ProcessControllerTest, AStaleHangFileRestartsTheProgramAndControlGoesOn) {
    // A program that ignores SIGTERM is ended by force.
    for (const char* onTerm : {"", "trap '' TERM\n"}) {
        SCOPED_TRACE(onTerm);
        ::unlink(setUp_.file("scheduler.starts").c_str());
        ::unlink(setUp_.file("go").c_str());
        setUp_.log().clear();
        // Time stands still until the first start has been recorded.
        clock_.setStill(true);
        // The hang file is named after the program file, in temp/ under the set-up.
        const std::string hangFile = setUp_.write("temp/hdf-ulmaro_scheduler.exe.tmp", "");
        // Ten seconds before the test clock, so the first check sees a file that was not written
        // since.
        touchAt(hangFile, clock_.realtimeMilliseconds() / 1000 - 10);
        // The first start hangs; the second writes its hang file (at a real time, far after the test clock's).
        standIn("case $n in 1) while :; do sleep 0.01; done;; esac\ntouch '" + hangFile + "'\n" + waitForGo() +
                    "exit 10",
                onTerm);
        std::atomic<int32_t> result{-99};
        std::thread controller([&] { result = control(); });
        EXPECT_TRUE(eventually([&] { return starts() == 1; }));
        // Two checks, then time stands still: the second start touches its file in real time, long after.
        clock_.setStride(100 * 1000, 15, true);
        EXPECT_TRUE(eventually([&] { return starts() == 2; }));
        // The second start is running, and while it runs the state word is 0.
        EXPECT_EQ(state_.load(), 0);
        EXPECT_TRUE(eventually([&] { return touchedSince(hangFile); }));
        setUp_.write("go", "");
        controller.join();
        EXPECT_EQ(result.load(), kControlNormalEnd);
        EXPECT_EQ(starts(), 2u);
        // The second start writes its hang file later than the test clock, so only the first start
        // is taken as hanging.
        EXPECT_EQ(countDebug("ASSUMED HANGING"), 1);
        EXPECT_TRUE(setUp_.log().hasDebug("Restarted (presumably) hanging process ulmaro_scheduler.exe"));
        // The first check only saw the file's time; the program was stopped before its restart (a
        // SIGKILL is sent, not waited for).
        const std::vector<std::string> pids = setUp_.lines("scheduler.starts");
        ASSERT_FALSE(pids.empty());
        EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(std::stoi(pids[0])); }));
    }
}

TEST_F(ProcessControllerTest, AStopRequestStopsTheProgram) {
    // A program that ignores SIGTERM is ended by force.
    for (const char* onTerm : {"", "trap '' TERM\n"}) {
        SCOPED_TRACE(onTerm);
        ::unlink(setUp_.file("scheduler.starts").c_str());
        setUp_.log().clear();
        standIn(waitForGo() + "exit 10", onTerm);
        std::atomic<int32_t> result{-99};
        ThreadInstance thread(std::function<int32_t()>([&] {
            // Runs on the core's own scheduler state word, inside a ThreadInstance, so that
            // thread.stop below is the request the controller logs as a message to destroy the
            // process.
            result = controlProcess(setUp_.coreRef(), start(), setUp_.coreRef().schedulerControlState(), kFile);
            return 0;
        }));
        thread.execute();
        EXPECT_TRUE(eventually([&] { return starts() == 1; }));
        EXPECT_TRUE(eventually([&] { return setUp_.coreRef().schedulerControlState().load() == 0; }));
        // Longer than the controller's own wait for the program.
        EXPECT_EQ(thread.stop(false, -1, 60000), 1);
        EXPECT_TRUE(eventually([&] { return result.load() != -99; }));
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(setUp_.coreRef().schedulerControlState().load(), 2);
        EXPECT_TRUE(setUp_.log().hasDebug("Received message to destroy process ulmaro_scheduler.exe"));
        // With or without a SIGTERM trap, the logged exit code is 1.
        EXPECT_TRUE(setUp_.log().hasDebug("Killed process ulmaro_scheduler.exe. Exit code = 1"));
        const std::vector<std::string> pids = setUp_.lines("scheduler.starts");
        ASSERT_FALSE(pids.empty());
        EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(std::stoi(pids[0])); }));
    }
}

TEST_F(ProcessControllerTest, NoProcessLeavesTheStateWord) {
    state_ = 7;
    // A null process with empty code lists returns kControlNoProcess before any state is written,
    // so 7 stays.
    EXPECT_EQ(processController(setUp_.coreRef(), SmartPointer<ProcessInstance>(), state_, {}, {}, kFile),
              kControlNoProcess);
    EXPECT_EQ(state_.load(), 7);
    EXPECT_TRUE(setUp_.log().hasDebug("Got no process for ulmaro_scheduler.exe"));
}

TEST_F(ProcessControllerTest, AnAttachedProgramIsRestartedAfresh) {
    // Start 1 waits for "go" and then fails with 1. Start 2 runs the recording body named "again",
    // which ends with 10 and whose arguments the test reads back from again.args.
    standIn("case $n in 1) " + waitForGo() + " exit 1;; esac\n" + setUp_.recordingBody("again", 10));
    SmartPointer<ProcessInstance> own = start();
    ASSERT_FALSE(own.isNull());
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));
    // What a core rebuild leaves: the same program, attached by id, without a command line.
    SmartPointer<ProcessInstance> attached(new ProcessInstance(own->getProcessId(), 0));
    EXPECT_TRUE(attached->getCommandLine().empty());
    std::atomic<int32_t> result{-99};
    // executeScheduler is the entry that is handed the attached process; it returns 0 after the
    // fresh start ends with 10.
    std::thread controller([&] { result = executeScheduler(setUp_.coreRef(), attached); });
    EXPECT_TRUE(eventually([&] { return setUp_.log().hasDebug("Process \"ulmaro_shceduler.exe\" is running."); }));
    setUp_.write("go", "");
    controller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(starts(), 2u);
    // The restart builds its arguments from the configuration: -c and the scheduler.conf path,
    // passed as a single argument even though "conf dir" holds a space.
    EXPECT_EQ(setUp_.lines("again.args"),
              (std::vector<std::string>{"-c", setUp_.path() + "/conf dir/scheduler.conf"}));
    EXPECT_TRUE(setUp_.log().hasDebug("Restarted process \"ulmaro_scheduler.exe\""));
}

}  // namespace
