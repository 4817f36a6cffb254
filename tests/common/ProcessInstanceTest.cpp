/*
 * Exercises ProcessInstance, which starts a program as a child with its arguments passed without a
 * shell, reports its status and exit code, and stops, suspends, resumes or attaches to a process
 * by id. Tests start children, poll with eventually until they end, and check the status values
 * and JobException codes each call gives. Stopping is checked for a child that obeys SIGTERM and
 * for one that ignores it and must be killed with its process group under a FakeClock. The last
 * tests check that destroying an instance leaves its child running and that many short children
 * leave no zombie or open descriptor.
 */
#include "common/ProcessInstance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/JobException.h"
#include "common/StopRequest.h"
#include "common/ThreadInstance.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace {

using Ulmaro::JobException;
using Ulmaro::JobInstance;
using Ulmaro::ProcessInstance;
using UlmaroTest::eventually;
using UlmaroTest::TempDir;

// Fixture programs are small shell scripts; the server itself never runs a shell.
std::unique_ptr<ProcessInstance> shell(const std::string& script) {
    // The script is wrapped in double quotes so that it reaches sh as the one argument after -c; a
    // script holding a double quote of its own would split differently.
    return std::make_unique<ProcessInstance>("/bin/sh", "-c \"" + script + "\"", true, false);
}

// Any status other than running counts as ended, so ended, stopped and terminated children all
// pass.
bool hasEnded(ProcessInstance& process) { return process.getStatus() != JobInstance::STATUS_RUNNING; }

// A script that ignores SIGTERM and says so in a file once it does.
std::string stubbornScript(const std::string& readyFile, const std::string& grandchildFile = "") {
    // trap '' TERM makes the shell ignore SIGTERM, and the ready file is touched only after the
    // trap, so a test that waits for the file knows SIGTERM will be ignored.
    std::string script = "trap '' TERM; ";
    // $! is the background sleep's pid; it is written out so the test can check that killing the
    // group also ends this grandchild.
    if (!grandchildFile.empty()) script += "sleep 30 & echo $! > " + grandchildFile + "; ";
    return script + "touch " + readyFile + "; while :; do sleep 1; done";
}

bool exists(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

void expectJobError(const std::function<void()>& call, int32_t code, const std::string& text = "") {
    // thrownBy runs the call and returns the JobException it threw; an empty text skips the check
    // of the extra text.
    const JobException e = UlmaroTest::thrownBy<JobException>(call);
    EXPECT_EQ(e.getCode(), code);
    if (!text.empty()) {
        EXPECT_EQ(e.getExtraText(), text);
    }
}

int64_t monotonicNow() { return Ulmaro::Platform::currentClock().monotonicMilliseconds(); }

TEST(ProcessInstanceTest, ANewInstanceHasNotStarted) {
    ProcessInstance process("/bin/true", "", true, false);
    EXPECT_EQ(process.getCommandLine(), "/bin/true");
    EXPECT_EQ(process.getStatus(), JobInstance::STATUS_NOT_STARTED);
    // Stopping a never-started instance returns 0, while suspend and resume below throw instead.
    EXPECT_EQ(process.stop(false, -1, 1000), 0);
    int32_t code = 123;
    // getExitCode returns the not-started status and leaves code untouched, as the unchanged 123
    // shows.
    EXPECT_EQ(process.getExitCode(code), JobInstance::STATUS_NOT_STARTED);
    EXPECT_EQ(code, 123);
    expectJobError([&] { process.suspend(); }, JobException::JB_NEVER_STARTED);
    expectJobError([&] { process.resume(); }, JobException::JB_NEVER_STARTED);
}

TEST(ProcessInstanceTest, AChildThatExitsGivesItsCodeAndCanRunAgain) {
    auto process = shell("exit 3");
    process->execute();
    ASSERT_TRUE(eventually([&] { return hasEnded(*process); }));
    EXPECT_EQ(process->getStatus(), JobInstance::STATUS_ENDED);
    int32_t code = 0;
    EXPECT_EQ(process->getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, 3);
    // Once the child has ended, stop and suspend return 0 rather than throwing.
    EXPECT_EQ(process->stop(false, -1, 1000), 0);
    EXPECT_EQ(process->suspend(), 0);

    const uint32_t first = process->getProcessId();
    // The same instance can run again after its child ended, and the new child has a new process
    // id.
    process->execute();
    EXPECT_NE(process->getProcessId(), first);
    ASSERT_TRUE(eventually([&] { return hasEnded(*process); }));
    EXPECT_EQ(process->getExitCode(code), JobInstance::EXIT_CODE_READ);
}

TEST(ProcessInstanceTest, StartingARunningInstanceFails) {
    auto process = shell("exec sleep 30");
    process->execute();
    const uint32_t first = process->getProcessId();
    expectJobError([&] { process->execute(); }, JobException::JB_STILL_RUNNING);
    EXPECT_EQ(process->getProcessId(), first);
    int32_t code = 123;
    EXPECT_EQ(process->getExitCode(code), JobInstance::STATUS_RUNNING);
    EXPECT_EQ(code, 123);
    // Returns 1 and ends the sleeping child so that it does not outlive the test.
    EXPECT_EQ(process->stop(true, -1, 0), 1);
}

TEST(ProcessInstanceTest, AProgramThatCannotStartSaysWhich) {
    ProcessInstance process("/nonexistent/dir/tool", "-x", true, false);
    expectJobError([&] { process.execute(); }, JobException::JB_UNABLE_TO_START,
                   "\"/nonexistent/dir/tool -x\", No such file or directory (ENOENT)");
    EXPECT_EQ(process.getStatus(), JobInstance::STATUS_NOT_STARTED);
    ProcessInstance empty("", "", true, false);
    // An empty program path also fails to start, with the same code.
    expectJobError([&] { empty.execute(); }, JobException::JB_UNABLE_TO_START);
}

TEST(ProcessInstanceTest, ArgumentsAreNeverReadByAShell) {
    TempDir dir;
    const std::string marker = dir.file("pwned");
    // The arguments hold shell syntax; if a shell read them, the marker file would appear.
    ProcessInstance process("/bin/true", "hello; touch " + marker + " $(touch " + marker + ")", true, false);
    process.execute();
    ASSERT_TRUE(eventually([&] { return hasEnded(process); }));
    int32_t code = -1;
    EXPECT_EQ(process.getExitCode(code), JobInstance::EXIT_CODE_READ);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(exists(marker));
}

TEST(ProcessInstanceTest, BatchAndExeNamesRunTheirLinuxCounterparts) {
    TempDir dir;
    dir.write("load.bat", "exit 1\n");
    dir.write("load.sh", "exit 7\n");
    // plain.bat has no .sh file beside it, so it runs as it is and exits with its first argument.
    dir.write("plain.bat", "exit \"$1\"\n");
    const std::string tool = dir.write("tool", "#!/bin/sh\nexit 4\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string arguments;
        int32_t expected;
    };
    const Case cases[] = {
        {dir.file("load.bat"), "", 7},
        {dir.file("plain.bat"), "9", 9},
        {dir.file("tool.exe"), "", 4},
    };
    for (const Case& c : cases) {
        ProcessInstance process(c.path, c.arguments, true, false);
        process.execute();
        ASSERT_TRUE(eventually([&] { return hasEnded(process); }));
        int32_t code = -1;
        EXPECT_EQ(process.getExitCode(code), JobInstance::EXIT_CODE_READ);
        EXPECT_EQ(code, c.expected) << c.path;
    }
}

TEST(ProcessInstanceTest, AChildThatObeysSigtermIsStopped) {
    auto process = shell("exec sleep 30");
    process->execute();
    const int64_t start = monotonicNow();
    EXPECT_EQ(process->requestStop(), 1);
    // Stopped rather than killed proves it ended within the second it was
    // given; the bound only allows for a loaded machine.
    EXPECT_LT(monotonicNow() - start, 10000);
    EXPECT_EQ(process->getStatus(), JobInstance::STATUS_STOPPED);
    int32_t code = 0;
    EXPECT_EQ(process->getExitCode(code), JobInstance::EXIT_CODE_READ);
    // A child ended by a signal reports 128 plus the signal number, here 128 + 15 = 143.
    EXPECT_EQ(code, 128 + SIGTERM);
}

TEST(ProcessInstanceTest, AChildThatIgnoresSigtermIsKilledWithItsGroup) {
    TempDir dir;
    const std::string ready = dir.file("ready");
    const std::string grandchildFile = dir.file("grandchild");
    auto process = shell(stubbornScript(ready, grandchildFile));
    process->execute();
    ASSERT_TRUE(eventually([&] { return exists(ready); }));
    const int32_t grandchild = UlmaroTest::readNumberFile(grandchildFile);
    ASSERT_GT(grandchild, 0);

    // The fake clock takes over the sleeps made by stop, so they are counted rather than spent.
    UlmaroTest::FakeClock clock;
    // 150 ms: one poll of 100 ms.
    EXPECT_EQ(process->stop(false, -1, 150), 1);
    EXPECT_EQ(clock.sleepCount(), 1);
    EXPECT_EQ(clock.sleptMilliseconds(), 100);
    // The child that ignored SIGTERM is killed with SIGKILL and reported as terminated rather than
    // stopped.
    EXPECT_EQ(process->getStatus(), JobInstance::STATUS_TERMINATED);
    ASSERT_TRUE(eventually([&] {
        int32_t code = 0;
        return process->getExitCode(code) == JobInstance::EXIT_CODE_READ && code == 128 + SIGKILL;
    }));
    // The kill reaches the whole process group, so the background sleep ends too.
    EXPECT_TRUE(eventually([&] { return UlmaroTest::isProcessGone(grandchild); }));
}

TEST(ProcessInstanceTest, SuspendAndResumeStopAndContinueTheChild) {
    auto process = shell("exec sleep 30");
    process->execute();
    const auto pid = static_cast<int32_t>(process->getProcessId());
    // Suspends are counted: the first pauses the child and returns 1, the second only raises the
    // count to 2.
    EXPECT_EQ(process->suspend(), 1);
    EXPECT_TRUE(eventually([&] { return UlmaroTest::processState(pid) == 'T'; }));
    EXPECT_EQ(process->suspend(), 2);
    // Each resume lowers the count; the child goes on only when the count reaches 0, and one more
    // resume returns 0.
    EXPECT_EQ(process->resume(), 2);
    EXPECT_EQ(UlmaroTest::processState(pid), 'T');
    EXPECT_EQ(process->resume(), 1);
    EXPECT_TRUE(eventually([&] { return UlmaroTest::processState(pid) != 'T'; }));
    EXPECT_EQ(process->resume(), 0);
    // A paused child is woken to receive its stop.
    EXPECT_EQ(process->suspend(), 1);
    EXPECT_EQ(process->requestStop(), 1);
    EXPECT_EQ(process->getStatus(), JobInstance::STATUS_STOPPED);
}

TEST(ProcessInstanceTest, AttachingSharesAChildAndRefusesAReusedId) {
    auto process = shell("exec sleep 30");
    process->execute();
    const uint32_t pid = process->getProcessId();
    uint64_t started = 0;
    // This start time lets an attach tell the child apart from a later process that reuses its
    // pid.
    ASSERT_TRUE(Ulmaro::Platform::readProcessStartTime(static_cast<int32_t>(pid), started));

    // A start time that does not match is treated as no such process.
    expectJobError([&] { ProcessInstance reused(pid, pid, started + 1); }, JobException::JB_PROCESS,
                   "Unable to access process: No such process (ESRCH)");

    // A matching pid and start time attach to the running child; the attached instance cannot be
    // suspended and refuses to execute while the child runs.
    ProcessInstance attached(pid, pid, started);
    EXPECT_EQ(attached.getStatus(), JobInstance::STATUS_RUNNING);
    expectJobError([&] { attached.suspend(); }, JobException::JB_NEVER_STARTED);
    expectJobError([&] { attached.execute(); }, JobException::JB_STILL_RUNNING);
    EXPECT_EQ(attached.requestStop(), 1);
    EXPECT_EQ(attached.getStatus(), JobInstance::STATUS_STOPPED);
    // The starter sees the same end and the same code.
    EXPECT_EQ(process->getStatus(), JobInstance::STATUS_ENDED);
    int32_t code = 0;
    EXPECT_EQ(attached.getExitCode(code), JobInstance::EXIT_CODE_READ);
    // The attached instance reads the same exit code the starter would, 128 + SIGTERM.
    EXPECT_EQ(code, 128 + SIGTERM);
    // Ended and without a command line of its own: nothing to start.
    expectJobError([&] { attached.execute(); }, JobException::JB_UNABLE_TO_START);
}

TEST(ProcessInstanceTest, AttachingToNoProcessFails) {
    const std::string text = "Unable to access process: No such process (ESRCH)";
    // Zero, a high id that no process has and the largest uint32 all give the same no-such-process
    // error.
    for (uint32_t pid : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        expectJobError([&] { ProcessInstance none(pid, 0); }, JobException::JB_PROCESS, text);
    }
}

TEST(ProcessInstanceTest, AProcessWeDidNotStartHasNoReadableExitCode) {
    TempDir dir;
    const std::string out = dir.file("grandchild");
    // The shell starts a background sleep and waits for it, so the sleep is the shell's child, not
    // the test's.
    auto parent = shell("sleep 30 & echo $! > " + out + "; wait");
    parent->execute();
    int32_t pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = UlmaroTest::readNumberFile(out)) > 0; }));
    // Without a start time, attaching accepts whatever process has the id.
    ProcessInstance stranger(static_cast<uint32_t>(pid), 0);
    EXPECT_EQ(stranger.getStatus(), JobInstance::STATUS_RUNNING);
    EXPECT_EQ(stranger.requestStop(), 1);
    EXPECT_EQ(stranger.getStatus(), JobInstance::STATUS_STOPPED);
    int32_t code = 77;
    // An exit code can only be read for this process's own child, so the call gives the error base
    // plus ECHILD and leaves code as it was.
    EXPECT_EQ(stranger.getExitCode(code), JobInstance::EXIT_CODE_ERROR_BASE + ECHILD);
    EXPECT_EQ(code, 77);
    ASSERT_TRUE(eventually([&] { return hasEnded(*parent); }));
}

TEST(ProcessInstanceTest, ALauncherWaitEndsOnTheJobThreadsStopRequest) {
    // The launchers' loop: wait while the child runs and no stop was asked.
    auto child = std::shared_ptr<ProcessInstance>(shell("exec sleep 30"));
    std::atomic<int32_t> statusAfter{0};
    // The body runs on a ThreadInstance, so job.stop shows up through isStopRequested inside it.
    Ulmaro::ThreadInstance job([child, &statusAfter] {
        child->execute();
        while (child->getStatus() == JobInstance::STATUS_RUNNING && !Ulmaro::isStopRequested()) {
            Ulmaro::Platform::currentClock().sleepMilliseconds(100);
        }
        child->requestStop();
        statusAfter = child->getStatus();
        return 0;
    });
    job.execute();
    ASSERT_TRUE(eventually([&] { return child->getProcessId() != 0; }));
    // The job thread sees the request and ends within its second, so it counts as stopped; before
    // ending it stopped the child itself.
    EXPECT_EQ(job.stop(false, -1, 1000), 1);
    EXPECT_EQ(job.getStatus(), JobInstance::STATUS_STOPPED);
    EXPECT_EQ(statusAfter.load(), JobInstance::STATUS_STOPPED);
}

TEST(ProcessInstanceTest, DestroyingTheInstanceLeavesTheChildRunningAndItIsReapedLater) {
    TempDir dir;
    const std::string ready = dir.file("ready");
    int32_t pid = 0;
    {
        auto process = shell("touch " + ready + "; exec sleep 30");
        process->execute();
        // The instance is destroyed when this block ends, while the child keeps running.
        pid = static_cast<int32_t>(process->getProcessId());
    }
    ASSERT_TRUE(eventually([&] { return exists(ready); }));
    EXPECT_NE(UlmaroTest::processState(pid), 0);
    EXPECT_FALSE(UlmaroTest::isProcessGone(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return UlmaroTest::processState(pid) == 0; }));
    EXPECT_FALSE(UlmaroTest::hasZombieChild());
}

TEST(ProcessInstanceTest, AHundredChildrenLeaveNoZombieAndNoDescriptor) {
    {
        // One child runs and ends before the baseline is taken, so the count below is taken after
        // a first start.
        ProcessInstance warmUp("/bin/true", "", true, false);
        warmUp.execute();
        ASSERT_TRUE(eventually([&] { return hasEnded(warmUp); }));
    }
    // Records of earlier children may still be on their way out.
    ASSERT_TRUE(eventually([] { return UlmaroTest::countProcessDescriptors() == 0; }));
    const int32_t before = UlmaroTest::countOpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        // Exit codes alternate between 0 and 1; every third child is stopped at once and every
        // fifth is waited for, so the others are left unwaited.
        ProcessInstance process(i % 2 == 0 ? "/bin/true" : "/bin/false", "", true, false);
        process.execute();
        if (i % 3 == 0) process.stop(true, -1, 0);
        if (i % 5 == 0) {
            ASSERT_TRUE(eventually([&] { return hasEnded(process); }));
        }
    }
    EXPECT_TRUE(eventually([] { return !UlmaroTest::hasZombieChild(); }));
    // The open descriptor count must come back to its value from before the loop.
    EXPECT_TRUE(eventually([&] { return UlmaroTest::countOpenDescriptors() == before; }));
}

}  // namespace
