/*
 * Tests ChildProcess on a POSIX system, mostly by spawning /bin/sh scripts. It covers how program
 * names are mapped to what runs here, reading exit codes and signals, which descriptors a child
 * inherits, signalling a whole process group, attaching to a process by id and start time, and
 * reaping children that nobody watches. A child's end is seen asynchronously, so the tests poll
 * with eventually rather than expecting it at once. startParentOfSleeper makes a shell that starts
 * its own sleeper and writes the sleeper's id to a file, which gives both a grandchild and a
 * process that is not our child.
 */
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/ProcessInfo.h"
#include "support/ProcessProbe.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::Platform::ChildProcess;
using Ulmaro::Platform::mapProgramArguments;
using Ulmaro::Platform::readProcessStartTime;
using UlmaroTest::eventually;
using Strings = std::vector<std::string>;

// A failed spawn is reported through EXPECT_EQ, which does not stop the test, and the child is
// returned whatever happened.
ChildProcess spawnShell(const std::string& script) {
    ChildProcess child;
    EXPECT_EQ(ChildProcess::spawn({"/bin/sh", "-c", script}, false, child), 0);
    return child;
}

// Starts a shell that runs a sleeper of its own and waits for it; returns the
// sleeper's id (not a child of ours), 0 when it did not show up.
int32_t startParentOfSleeper(const UlmaroTest::TempDir& dir, ChildProcess& parent) {
    // The shell's $! is its background sleeper's id; it goes through a file because that process
    // is not ours.
    const std::string out = dir.file("sleeper");
    parent = spawnShell("sleep 30 & echo $! > " + out + "; wait");
    int32_t sleeper = 0;
    // The assignment inside the condition keeps the last value read, whether or not eventually
    // succeeded.
    eventually([&] { return (sleeper = UlmaroTest::readNumberFile(out)) > 0; });
    return sleeper;
}

bool hasEnded(const ChildProcess& child) {
    bool running = true;
    // A failed readRunning counts as not ended, so callers polling with eventually keep waiting.
    return child.readRunning(running) == 0 && !running;
}

TEST(ChildProcessTest, ProgramNamesMapToWhatRunsHere) {
    UlmaroTest::TempDir dir;
    const std::string withScript = dir.write("load.sh", "exit 0\n");
    const std::string base = dir.path();
    struct Case {
        Strings given;
        Strings expected;
    };
    // Backslashes become slashes and a .exe suffix is dropped in any case; a .bat name runs
    // through /bin/sh with the .sh file of the same base when one exists, else with the .bat path
    // as given; ".exe" alone has nothing before its suffix and stays as it is.
    const Case cases[] = {
        {{"/bin/true"}, {"/bin/true"}},
        {{"\\opt\\bin\\tool.exe", "a b"}, {"/opt/bin/tool", "a b"}},
        {{"tool.EXE"}, {"tool"}},
        {{base + "/load.bat", "x"}, {"/bin/sh", withScript, "x"}},
        {{base + "/other.BAT"}, {"/bin/sh", base + "/other.BAT"}},
        {{".exe"}, {".exe"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapProgramArguments(c.given), c.expected) << c.given[0];
        // The file whose existence decides whether the program can start.
        const bool batch = c.expected[0] == "/bin/sh";
        EXPECT_EQ(Ulmaro::Platform::programFile(c.given[0]), batch ? c.expected[1] : c.expected[0]) << c.given[0];
    }
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReadOnce) {
    ChildProcess exits = spawnShell("exit 3");
    // The shell sends SIGUSR1 to itself, and its death by that signal reads as 128 plus the signal
    // number, as shells report it.
    ChildProcess killed = spawnShell("kill -USR1 $$");
    for (ChildProcess* child : {&exits, &killed}) ASSERT_TRUE(eventually([&] { return hasEnded(*child); }));
    bool running = true;
    int32_t code = 0;
    EXPECT_EQ(exits.readExitCode(running, code), 0);
    EXPECT_FALSE(running);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(killed.readExitCode(running, code), 0);
    EXPECT_EQ(code, 128 + SIGUSR1);
    // A copy shares the outcome.
    ChildProcess copy = exits;
    EXPECT_EQ(copy.readExitCode(running, code), 0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(copy.sendSignal(SIGTERM), ESRCH);
}

TEST(ChildProcessTest, AProgramThatCannotRunReportsItsError) {
    ChildProcess child;
    // A program that cannot be found gives ENOENT and leaves the handle invalid; an empty argument
    // list gives EINVAL; neither may leave a zombie.
    EXPECT_EQ(ChildProcess::spawn({"/nonexistent/program"}, false, child), ENOENT);
    EXPECT_FALSE(child.isValid());
    EXPECT_EQ(ChildProcess::spawn({}, false, child), EINVAL);
    EXPECT_FALSE(UlmaroTest::hasZombieChild());
}

TEST(ChildProcessTest, TheChildGetsNoDescriptorsButTheStandardOnes) {
    UlmaroTest::TempDir dir;
    const std::string out = dir.file("fds");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
    // Counting the shell's /proc/self/fd entries shows that the inheritable pipe opened above did
    // not reach the child.
    ChildProcess child = spawnShell("ls /proc/self/fd | wc -l > " + out);
    ASSERT_TRUE(eventually([&] { return hasEnded(child); }));
    // 0, 1, 2, and the one ls reads the directory through.
    EXPECT_EQ(UlmaroTest::readNumberFile(out), 4);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Killing the child must also end the sleeper its shell started, which shows the signal goes to
// the child's whole process group.
TEST(ChildProcessTest, SignalsReachTheWholeGroup) {
    UlmaroTest::TempDir dir;
    ChildProcess child;
    const int32_t grandchild = startParentOfSleeper(dir, child);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(child.sendSignal(SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return hasEnded(child) && UlmaroTest::isProcessGone(grandchild); }));
}

TEST(ChildProcessTest, AttachingChecksTheStartTime) {
    ChildProcess child = spawnShell("exec sleep 30");
    uint64_t started = 0;
    ASSERT_TRUE(readProcessStartTime(child.processId(), started));

    ChildProcess same;
    // Attaching needs the start time read for that id; a start time that differs by one, as a
    // reused id would have, gives ESRCH and an invalid handle.
    ASSERT_EQ(ChildProcess::attach(child.processId(), started, same), 0);
    // Attaching to a process that is already our own child still counts as our own, so its exit
    // code can be read after the kill, as 128 plus SIGKILL.
    EXPECT_TRUE(same.isOwnChild());
    ChildProcess reused;
    EXPECT_EQ(ChildProcess::attach(child.processId(), started + 1, reused), ESRCH);
    EXPECT_FALSE(reused.isValid());

    EXPECT_EQ(same.sendSignal(SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return hasEnded(child); }));
    bool running = true;
    int32_t code = 0;
    EXPECT_EQ(same.readExitCode(running, code), 0);
    EXPECT_EQ(code, 128 + SIGKILL);

    ChildProcess gone;
    // Once the process is gone, attaching by its id fails with ESRCH, as does attaching to id 0.
    EXPECT_EQ(ChildProcess::attach(child.processId(), 0, gone), ESRCH);
    EXPECT_EQ(ChildProcess::attach(0, 0, gone), ESRCH);
}

TEST(ChildProcessTest, AnAttachedStrangerRunsButHasNoExitCode) {
    UlmaroTest::TempDir dir;
    ChildProcess parent;
    const int32_t stranger = startParentOfSleeper(dir, parent);
    ASSERT_GT(stranger, 0);
    uint64_t started = 0;
    ASSERT_TRUE(readProcessStartTime(stranger, started));
    ChildProcess attached;
    ASSERT_EQ(ChildProcess::attach(stranger, started, attached), 0);
    EXPECT_FALSE(attached.isOwnChild());
    bool running = false;
    int32_t code = 77;
    // A process that is not our child can only be seen as running or not; it has no exit code, so
    // after it ends readExitCode gives ECHILD and leaves code at 77.
    EXPECT_EQ(attached.readExitCode(running, code), 0);
    EXPECT_TRUE(running);
    // Only the process itself, not its group.
    EXPECT_EQ(attached.sendSignal(SIGKILL), 0);
    // The sleeper's death ends the parent shell's wait, and so the parent itself.
    EXPECT_TRUE(eventually([&] { return hasEnded(parent); }));
    EXPECT_TRUE(hasEnded(attached));
    EXPECT_EQ(attached.readExitCode(running, code), ECHILD);
    EXPECT_EQ(code, 77);
}

TEST(ChildProcessTest, AHundredChildrenLeaveNoZombieAndNoDescriptor) {
    // The first child starts the reaper and its wake-up descriptor.
    ChildProcess first = spawnShell("exit 0");
    ASSERT_TRUE(eventually([&] { return hasEnded(first); }));
    first.reset();
    ASSERT_TRUE(eventually([] { return UlmaroTest::countProcessDescriptors() == 0; }));
    const int32_t before = UlmaroTest::countOpenDescriptors();
    {
        std::vector<ChildProcess> watched;
        // Even-numbered children are kept and waited on; odd ones go out of scope at once, so
        // their reaping and descriptors are left to the reaper.
        for (int i = 0; i < 100; ++i) {
            ChildProcess child;
            ASSERT_EQ(ChildProcess::spawn({"/bin/true"}, false, child), 0);
            // Every other one is let go at once, still running: the reaper's.
            if (i % 2 == 0) watched.push_back(child);
        }
        for (ChildProcess& child : watched) ASSERT_TRUE(eventually([&] { return hasEnded(child); }));
    }
    // Both kinds must be reaped, and the descriptor count must come back to the baseline.
    EXPECT_TRUE(eventually([] { return !UlmaroTest::hasZombieChild(); }));
    EXPECT_TRUE(eventually([&] { return UlmaroTest::countOpenDescriptors() == before; }));
}

TEST(ChildProcessTest, StartTimeOfThisProcessIsReadable) {
    uint64_t started = 0;
    // This process's own start time must be readable and above zero, while ids 0 and -5 must give
    // false.
    ASSERT_TRUE(readProcessStartTime(static_cast<int32_t>(::getpid()), started));
    EXPECT_GT(started, 0u);
    EXPECT_FALSE(readProcessStartTime(0, started));
    EXPECT_FALSE(readProcessStartTime(-5, started));
}

}  // namespace
