/*
 * Checks the agent that writes log lines to a file with CR LF ends, a header on opening and a
 * closing note. When rotation is due, it renames the file to name_start_counter.ext and continues
 * in a new file under the old name. Rotation by time, by size or at start comes from static
 * settings shared by every agent, and the file's start and a counter live in the resources
 * "coreLogOpened" and "coreLogCounter". The file is looked at only once per kLookIntervalMs of the
 * fake clock, and only then are rotation and a vanished file checked. Rotation first takes a
 * Monopoly lock named by the file name; the last tests write from threads, two agents and two
 * processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Monopoly.h"
#include "common/ProductVersion.h"
#include "common/Resources.h"
#include "logger/LogCommons.h"
#include "logger/LoggerAgentFile.h"
#include "logger/LoggerUnit.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/TempLockDir.h"
#include "support/TempRegistry.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

// 2018-06-04T10:20:00 in the zone +01:00 (a Monday).
constexpr int64_t kStartSeconds = 1528104000;
// The fixed start as headers and notes print it; kStartStamp is the same time as rotated file
// names carry it.
const char* const kStartLocal = "2018-06-04T10:20:00";
const char* const kStartStamp = "20180604T102000";

// The program's own version, as --version says it; a revision only the program itself knows.
const std::string kHeaderHead =
    "\r\nUlmaro VERSION(" + Ulmaro::ProductVersion::text() + ") REVISION(unknown)\r\nOpened log file ";

// Splits on CR LF only, so a bare LF stays inside a line. Text after the last CR LF becomes a last
// line, and a closing CR LF adds no empty one.
std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = content.find("\r\n", start)) != std::string::npos; start = at + 2) {
        lines.push_back(content.substr(start, at - start));
    }
    if (start < content.size()) lines.push_back(content.substr(start));
    return lines;
}

// The search restarts one byte after each hit, so overlapping matches count.
size_t countOf(const std::string& content, const std::string& part) {
    size_t count = 0;
    for (size_t at = content.find(part); at != std::string::npos; at = content.find(part, at + 1)) ++count;
    return count;
}

// A failed lookup gives "<missing>", which no expectation uses, so an absent resource never passes
// for an empty one.
std::string resource(const std::string& name) {
    std::string text;
    return getResource(name, text) == 0 ? text : "<missing>";
}

class LoggerAgentFileTest : public ::testing::Test {
protected:
    LoggerAgentFileTest() : zone_(UlmaroTest::ScopedTimeZone::rule("+01:00")) {}

    // Rotation settings are static, so each test starts with none. The counter 0 and an empty
    // start give every test the same stored state.
    void SetUp() override {
        forgetResourceKeysForTesting();
        resetSettings();
        setResource("coreLogCounter", "0");
        setResource("coreLogOpened", "");
    }
    // Resets the static settings again so no later test inherits them.
    void TearDown() override { resetSettings(); }

    static void resetSettings() {
        LoggerAgentFile::setRotationScheme(0);
        LoggerAgentFile::setRotationTime(TimeSpan(0));
        LoggerAgentFile::setRotationSize(0);
    }

    // EXPECT rather than ASSERT: a refused target is reported, but the agent is still returned.
    std::unique_ptr<LoggerAgentFile> agentFor(const std::string& path) {
        auto agent = std::make_unique<LoggerAgentFile>();
        EXPECT_TRUE(agent->setTarget(path));
        return agent;
    }

    // A file that this process has not opened yet, started at the given local time.
    std::string existingLog(const std::string& name, const std::string& startedUtc) {
        // The start is stored before the file exists, and the file holds one old line so tests can
        // see what is kept.
        setResource("coreLogOpened", startedUtc);
        return dir_.write(name, "old line\r\n");
    }

    // Lets a second pass, so that the next write looks at the file again.
    void nextLook() { clock_.advance(LoggerAgentFile::kLookIntervalMs); }

    // A header begins with CR LF, names the file in quotes with the local opening time and offset,
    // and ends with a blank line.
    std::string header(const std::string& fileName, const std::string& local) const {
        return kHeaderHead + "\"" + fileName + "\". Time: " + local + " +01:00\r\n\r\n";
    }

    UlmaroTest::TempRegistry registry_;
    // An environment variable of a resource's name would win over the store.
    UlmaroTest::ScopedEnvironment opened_{"coreLogOpened", std::nullopt};
    UlmaroTest::ScopedEnvironment counter_{"coreLogCounter", std::nullopt};
    UlmaroTest::ScopedTimeZone zone_;
    UlmaroTest::TempLockDir lockDir_;
    // The clock is in milliseconds and starts at kStartSeconds.
    UlmaroTest::FakeClock clock_{kStartSeconds * 1000};
    // Restores the line format a test chooses.
    UlmaroTest::ScopedLogSettings settings_{5, 0};
    TempDir dir_;
};

TEST_F(LoggerAgentFileTest, NewFileStartsWithTheHeaderAndRecordsItsStart) {
    const std::string path = dir_.file("server.log");
    {
        auto agent = agentFor(path);
        EXPECT_EQ(agent->getTarget(), "file:///" + path);
        EXPECT_TRUE(agent->write("first"));
        EXPECT_TRUE(agent->write("second"));
        EXPECT_EQ(TempDir::read(path), header("server.log", kStartLocal) + "first\r\nsecond\r\n");
        // The start is stored in UTC: local 10:20:00 at +01:00 is 09:20:00Z.
        EXPECT_EQ(resource("coreLogOpened"), "20180604T092000Z");
        clock_.advance(5000);
    }
    // Destroying the agent writes the closing note with the clock's time, five seconds later, and
    // the reason.
    EXPECT_EQ(TempDir::read(path), header("server.log", kStartLocal) +
                                       "first\r\nsecond\r\n\r\nClosing log file \"server.log\". Time: "
                                       "2018-06-04T10:20:05. Reason: Quitting Logger Agent.\r\n\r\n");
}

TEST_F(LoggerAgentFileTest, AgentWithoutFileWritesNothing) {
    LoggerAgentFile agent;
    EXPECT_EQ(agent.getTarget(), "file:///");
    EXPECT_FALSE(agent.write("lost"));
    agent.close("nothing open");
}

TEST_F(LoggerAgentFileTest, FileThatCannotOpenLosesTheLineAndTheNextOneTriesAgain) {
    const std::string path = dir_.file("missing/server.log");
    auto agent = agentFor(path);
    // The directory does not exist, so the open fails and this line is lost for good. Writing
    // another file there creates the directory, and the next line opens the log with a header.
    EXPECT_FALSE(agent->write("lost"));
    dir_.write("missing/other", "");
    EXPECT_TRUE(agent->write("kept"));
    EXPECT_EQ(TempDir::read(path), header("server.log", kStartLocal) + "kept\r\n");
}

TEST_F(LoggerAgentFileTest, ExistingFileIsAppendedWithHeaderAndKeepsItsRecordedStart) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(86400));
    // Started a week before: not rotated at once, but at the next local midnight.
    const std::string path = existingLog("server.log", "20180528T080000Z");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("new line"));
    // The old content stays in front of the new header, and the stored start from a week before is
    // kept rather than replaced by now.
    EXPECT_EQ(TempDir::read(path), "old line\r\n" + header("server.log", kStartLocal) + "new line\r\n");
    EXPECT_EQ(agent->getNextRotation().toLocalString(false, false), "2018-06-05T00:00:00");
    EXPECT_EQ(resource("coreLogOpened"), "20180528T080000Z");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"server.log"});
}

TEST_F(LoggerAgentFileTest, NextTimeRotation) {
    struct Case {
        int32_t period;
        const char* startedUtc;  // empty: a new file, started now
        const char* expected;    // local time
    };
    // Rotation falls on the local clock's boundaries for the period. 86400 gives the next
    // midnight, 3600 the next full hour (11:00) and 900 the next quarter (10:30). 604800 gives the
    // next Monday at midnight, since 2018-06-04 is a Monday. A past start changes none of these.
    const Case cases[] = {
        {86400, "", "2018-06-05T00:00:00"},
        {86400, "20180603T092000Z", "2018-06-05T00:00:00"},
        {86400, "20180528T080000Z", "2018-06-05T00:00:00"},
        {3600, "", "2018-06-04T11:00:00"},
        {900, "", "2018-06-04T10:30:00"},
        {604800, "", "2018-06-11T00:00:00"},
        {604800, "20180601T120000Z", "2018-06-11T00:00:00"},
    };
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    int n = 0;
    for (const Case& c : cases) {
        LoggerAgentFile::setRotationTime(TimeSpan(c.period));
        const std::string name = "log" + std::to_string(n++) + ".log";
        // An empty start means a path with no file yet.
        const std::string path = *c.startedUtc ? existingLog(name, c.startedUtc) : dir_.file(name);
        auto agent = agentFor(path);
        EXPECT_TRUE(agent->write("x"));
        EXPECT_EQ(agent->getNextRotation().toLocalString(false, false), c.expected) << c.period << " " << c.startedUtc;
    }
}

TEST_F(LoggerAgentFileTest, TimeRotationAtLocalMidnight) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(86400));
    // The counter 7 will name the rotated file and then become 8.
    setResource("coreLogCounter", "7");
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("before"));
    nextLook();
    // 10:20:00 plus 13 h 39 min 59 s is 23:59:59, still before the midnight that is due.
    clock_.setRealtimeSeconds(kStartSeconds + 13 * 3600 + 39 * 60 + 59);  // 23:59:59
    EXPECT_TRUE(agent->write("still before"));
    EXPECT_EQ(dir_.names().size(), 1u);
    clock_.setRealtimeSeconds(kStartSeconds + 13 * 3600 + 40 * 60 + 1);  // 00:00:01
    // Not before the next look, a second after the last one.
    EXPECT_TRUE(agent->write("still in the old file"));
    EXPECT_EQ(dir_.names().size(), 1u);
    nextLook();
    // Sets the wall clock to 00:00:01 again so the rotation's notes and stored start show that
    // second.
    clock_.setRealtimeSeconds(kStartSeconds + 13 * 3600 + 40 * 60 + 1);  // 00:00:01
    EXPECT_TRUE(agent->write("after"));

    const std::string rotatedName = std::string("server_") + kStartStamp + "_7.log";
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"server.log", rotatedName}));
    const std::string rotated = TempDir::read(dir_.file(rotatedName));
    // The old file ends with the condition that fired, the rename and a closing note, and its name
    // carries its start stamp and the counter.
    EXPECT_EQ(rotated, header("server.log", kStartLocal) +
                           "before\r\nstill before\r\nstill in the old file\r\n"
                           "\nRotate condition(s): Time 2018-06-05T00:00:00 <= 2018-06-05T00:00:01\r\n"
                           "\nRotation process started...\r\n"
                           "Renaming file from \"" + path + "\" to \"" + dir_.file(rotatedName) + "\".\r\n"
                           "\r\nClosing log file \"server.log\". Time: 2018-06-05T00:00:01. Reason: Rotating log file.\r\n\r\n");
    // The new file gets no header, only a note naming the file it continues from.
    EXPECT_EQ(TempDir::read(path), "Log continued from \"" + rotatedName + "\".\r\nafter\r\n");
    EXPECT_EQ(resource("coreLogCounter"), "8");
    // The new start is the rotation time, 00:00:01 local, stored as 23:00:01Z.
    EXPECT_EQ(resource("coreLogOpened"), "20180604T230001Z");
    EXPECT_EQ(agent->getNextRotation().toLocalString(false, false), "2018-06-06T00:00:00");
    EXPECT_EQ(agent->getState(), LoggerAgentFile::STATE_IDLE);
}

// The counter is the agents' own, but any process may have left another
// value in the store: only its number names the rotated file (a value with
// a slash in it made every rotation fail).
TEST_F(LoggerAgentFileTest, TheStoredCounterNamesTheRotatedFileByItsNumberOnly) {
    struct Case {
        const char* stored;
        const char* suffix;
    };
    // Only the leading digits count: "7" gives 7, "12/../x" gives 12, and a value with no leading
    // digit gives 0.
    const Case cases[] = {{"7", "_7.log"}, {"/../../escaped", "_0.log"}, {"12/../x", "_12.log"}};
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(86400));
    int n = 0;
    for (const Case& c : cases) {
        setResource("coreLogCounter", c.stored);
        const std::string name = "c" + std::to_string(n++);
        // Each case starts again at 10:20, since the case before it ended past midnight.
        clock_.setRealtimeSeconds(kStartSeconds);
        auto agent = agentFor(dir_.file(name + ".log"));
        EXPECT_TRUE(agent->write("before"));
        nextLook();
        clock_.setRealtimeSeconds(kStartSeconds + 13 * 3600 + 40 * 60 + 1);  // past midnight
        EXPECT_TRUE(agent->write("after"));
        EXPECT_TRUE(std::filesystem::exists(dir_.file(name + "_" + kStartStamp + c.suffix))) << c.stored;
    }
    // Each case leaves its live file and one rotated file.
    EXPECT_EQ(dir_.names().size(), 2 * std::size(cases));
}

TEST_F(LoggerAgentFileTest, SizeLimitZeroRotatesAnOpenFileAtEveryLook) {
    // No size is set, so the limit is 0 and every look finds "Size 0 >= 0". The first write only
    // opens the file.
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    EXPECT_EQ(dir_.names().size(), 1u);
    nextLook();
    EXPECT_TRUE(agent->write("two"));
    // Within the second: no look, no rotation.
    EXPECT_TRUE(agent->write("two and a half"));
    EXPECT_EQ(dir_.names().size(), 2u);
    nextLook();
    EXPECT_TRUE(agent->write("three"));
    // Both later rotations fall in the same second with the same counter
    // when the counter is not stored: the second must not replace the first.
    const std::vector<std::string> names = dir_.names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(TempDir::read(path), "Log continued from \"" + names[2] + "\".\r\nthree\r\n");
    EXPECT_NE(TempDir::read(dir_.file(names[1])).find("Rotate condition(s): Size 0 >= 0\r\n"), std::string::npos);
    EXPECT_NE(TempDir::read(dir_.file(names[1])).find("one\r\n"), std::string::npos);
    EXPECT_NE(TempDir::read(dir_.file(names[2])).find("two\r\ntwo and a half\r\n"), std::string::npos);
}

TEST_F(LoggerAgentFileTest, RotationNeverReplacesAnExistingFile) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    setResource("coreLogCounter", "7");
    // The name that counter 7 would give is taken, so rotation uses 8, leaves the older log
    // untouched and stores 9 as the next counter.
    const std::string taken = dir_.write(std::string("server_") + kStartStamp + "_7.log", "older log\r\n");
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    nextLook();
    EXPECT_TRUE(agent->write("two"));
    EXPECT_EQ(TempDir::read(taken), "older log\r\n");
    EXPECT_NE(TempDir::read(dir_.file(std::string("server_") + kStartStamp + "_8.log")).find("one\r\n"),
              std::string::npos);
    EXPECT_EQ(resource("coreLogCounter"), "9");
}

TEST_F(LoggerAgentFileTest, ExtensionComesFromTheFileNameOnly) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    setResource("coreLogCounter", "3");
    // Writing a file into Log.d creates that directory.
    dir_.write("Log.d/keep", "");
    const std::string path = dir_.file("Log.d/server");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    nextLook();
    EXPECT_TRUE(agent->write("two"));
    // The dot in the directory name is no extension, so the rotated name only adds the stamp and
    // counter.
    EXPECT_EQ(dir_.names("Log.d"), (std::vector<std::string>{"keep", "server", std::string("server_") + kStartStamp + "_3"}));
}

TEST_F(LoggerAgentFileTest, FailedRotationKeepsTheFileAndPostponesTheNextSizeRotation) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    // The limit is 1 MiB, as the "Size 1 >= 1" note for one mebibyte shows.
    LoggerAgentFile::setRotationSize(1);
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    const std::string mebibyte(1 << 20, 'x');
    EXPECT_TRUE(agent->write(mebibyte));
    {
        UlmaroTest::FaultyFileSystem faults;
        // Within this scope, only renames of server.log fail, with EACCES.
        faults.fail(UlmaroTest::FileCall::Rename, EACCES, "server.log");
        nextLook();
        EXPECT_TRUE(agent->write("after failure"));
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"server.log"});
        std::string content = TempDir::read(path);
        EXPECT_NE(content.find("Rotate condition(s): Size 1 >= 1\r\n"), std::string::npos);
        EXPECT_NE(content.find("Log file rotation error. (Permission denied (EACCES))\r\nafter failure\r\n"),
                  std::string::npos);
        // The failure is noted in the file, lines go on there, and the agent is idle again.
        EXPECT_EQ(agent->getState(), LoggerAgentFile::STATE_IDLE);
        // 1 MiB is below 1.25 times the limit now.
        nextLook();
        EXPECT_TRUE(agent->write("no rotation"));
        EXPECT_EQ(countOf(TempDir::read(path), "Rotate condition(s)"), 1u);
        // A second MiB brings the file to 2 MiB.
        EXPECT_TRUE(agent->write(mebibyte));
    }
    nextLook();
    // With renames working again, the file is past the raised limit and the rotation goes through.
    EXPECT_TRUE(agent->write("rotated"));
    EXPECT_EQ(dir_.names().size(), 2u);
    EXPECT_NE(TempDir::read(dir_.file(dir_.names()[1])).find("Rotate condition(s): Size 2 >= 1.25\r\n"),
              std::string::npos);
}

TEST_F(LoggerAgentFileTest, FileRotatedAwayElsewhereIsReopenedUnderItsName) {
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    ASSERT_EQ(::rename(path.c_str(), dir_.file("moved.log").c_str()), 0);
    // Noticed at the next look: till then the lines follow the file.
    EXPECT_TRUE(agent->write("one and a half"));
    nextLook();
    EXPECT_TRUE(agent->write("two"));
    EXPECT_EQ(TempDir::read(dir_.file("moved.log")), header("server.log", kStartLocal) + "one\r\none and a half\r\n");
    // When the look finds the name gone, the agent opens a new file there without a header. A
    // deleted file goes the same way.
    EXPECT_EQ(TempDir::read(path), "two\r\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    nextLook();
    EXPECT_TRUE(agent->write("three"));
    EXPECT_EQ(TempDir::read(path), "three\r\n");
}

TEST_F(LoggerAgentFileTest, BusyFileLockStillWritesButSkipsRotation) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    Monopoly other("server.log");
    ASSERT_TRUE(other.enforce());
    // Sleep time before the look, so only this write's wait is measured.
    const int64_t sleptBefore = clock_.sleptMilliseconds();
    nextLook();
    EXPECT_TRUE(agent->write("two"));
    // A held lock costs 49 sleeps of 40 ms, 1960 ms in all. After that the rotation is skipped,
    // but the line is still written.
    EXPECT_EQ(clock_.sleptMilliseconds() - sleptBefore, 49 * 40);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"server.log"});
    EXPECT_EQ(TempDir::read(path), header("server.log", kStartLocal) + "one\r\ntwo\r\n");
    other.relax();
    nextLook();
    // Once the lock is released, it is taken at the next look and the file rotates.
    EXPECT_TRUE(agent->write("three"));
    EXPECT_EQ(dir_.names().size(), 2u);
}

TEST_F(LoggerAgentFileTest, SameFileNameInAnotherDirectorySharesTheRotationLock) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    dir_.write("a/keep", "");
    dir_.write("b/keep", "");
    auto first = agentFor(dir_.file("a/x.log"));
    auto second = agentFor(dir_.file("b/x.log"));
    auto unrelated = agentFor(dir_.file("b/y.log"));
    // The lock is named by the file name alone, so holding "x.log" blocks both directories' x.log
    // but not y.log.
    Monopoly other("x.log");
    ASSERT_TRUE(other.enforce());
    const int64_t sleeps = clock_.sleepCount();
    // Lines that rotate nothing never ask for the lock.
    EXPECT_TRUE(first->write("a"));
    EXPECT_TRUE(second->write("b"));
    EXPECT_TRUE(unrelated->write("y"));
    EXPECT_EQ(clock_.sleepCount(), sleeps);
    nextLook();
    EXPECT_TRUE(unrelated->write("y"));
    EXPECT_EQ(clock_.sleepCount(), sleeps);
    EXPECT_TRUE(first->write("a"));
    EXPECT_TRUE(second->write("b"));
    // Each x.log agent waited 49 sleeps at its look and did not rotate, while y.log rotated
    // without waiting.
    EXPECT_EQ(clock_.sleepCount() - sleeps, 2 * 49);
    EXPECT_EQ(dir_.names("a"), (std::vector<std::string>{"keep", "x.log"}));
    // b holds keep, x.log, y.log and the rotated file of y.log.
    EXPECT_EQ(dir_.names("b").size(), 4u);
    other.relax();
}

TEST_F(LoggerAgentFileTest, MovingToAnotherPathLeavesNotesInBothFiles) {
    const std::string first = dir_.file("first.log");
    const std::string second = dir_.file("second.log");
    auto agent = agentFor(first);
    EXPECT_TRUE(agent->write("one"));
    // Setting the same target again changes nothing.
    EXPECT_TRUE(agent->setTarget(first));
    EXPECT_TRUE(agent->setTarget(second));
    EXPECT_EQ(agent->getTarget(), "file:///" + second);
    EXPECT_TRUE(agent->write("two"));
    // The old file closes with a reason naming the new path. The new file opens with a header and
    // a note naming the old path.
    EXPECT_EQ(TempDir::read(first), header("first.log", kStartLocal) +
                                        "one\r\n\r\nClosing log file \"first.log\". Time: " + kStartLocal +
                                        ". Reason: Log file moved to \"" + second + "\"..\r\n\r\n");
    EXPECT_EQ(TempDir::read(second),
              header("second.log", kStartLocal) + "Log continued from \"" + first + "\".\r\n\r\ntwo\r\n");
}

TEST_F(LoggerAgentFileTest, InitRotationMovesAFileLeftFromBefore) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_INIT);
    // The file started at 08:00Z the day before, 09:00 local, which gives the rotated name's
    // stamp; the counter is still 0.
    const std::string path = existingLog("server.log", "20180603T080000Z");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("one"));
    EXPECT_TRUE(agent->write("two"));
    const std::vector<std::string> names = dir_.names();
    ASSERT_EQ(names, (std::vector<std::string>{"server.log", "server_20180603T090000_0.log"}));
    const std::string rotated = TempDir::read(dir_.file(names[1]));
    // The rotated file keeps the old content at its start, and the new file gets only the
    // continuation note.
    EXPECT_EQ(rotated.rfind("old line\r\n", 0), 0u);
    EXPECT_NE(rotated.find("Rotate condition(s): Init\r\n"), std::string::npos);
    EXPECT_EQ(TempDir::read(path), "Log continued from \"" + names[1] + "\".\r\none\r\ntwo\r\n");

    // Another agent of this process on the same file: already done.
    agent.reset();
    auto again = agentFor(path);
    EXPECT_TRUE(again->write("three"));
    EXPECT_EQ(dir_.names().size(), 2u);
    // A new file has nothing to rotate.
    auto fresh = agentFor(dir_.file("fresh.log"));
    EXPECT_TRUE(fresh->write("x"));
    EXPECT_EQ(dir_.names().size(), 3u);
}

TEST_F(LoggerAgentFileTest, ChangedSettingsReachEveryAgent) {
    auto first = agentFor(dir_.file("first.log"));
    auto second = agentFor(dir_.file("second.log"));
    EXPECT_TRUE(first->write("x"));
    EXPECT_TRUE(second->write("x"));
    // The settings change after both agents have written, and each takes them up at its next write
    // with no look: the next rotation becomes 11:00.
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationTime(TimeSpan(3600));
    EXPECT_TRUE(first->write("y"));
    EXPECT_TRUE(second->write("y"));
    EXPECT_EQ(first->getNextRotation().toLocalString(false, false), "2018-06-04T11:00:00");
    EXPECT_EQ(second->getNextRotation().toLocalString(false, false), "2018-06-04T11:00:00");
}

TEST_F(LoggerAgentFileTest, ALineCostsOneWriteAndTheFileIsLookedAtOnceASecond) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE | LoggerAgentFile::ROTATE_TIME);
    LoggerAgentFile::setRotationSize(1);
    LoggerAgentFile::setRotationTime(TimeSpan(86400));
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write("first"));
    // Held as by another process: a write that asked for it would sleep.
    Monopoly other("server.log");
    ASSERT_TRUE(other.enforce());
    const int64_t sleeps = clock_.sleepCount();
    std::vector<UlmaroTest::FileCall> calls;
    {
        UlmaroTest::FaultyFileSystem files;
        files.watch([&calls](UlmaroTest::FileCall call, const std::vector<std::string>&, bool done) {
            if (!done) calls.push_back(call);
            return 0;
        });
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(agent->write("line " + std::to_string(n)));
        // Between looks, each line is a single write call and nothing else.
        EXPECT_EQ(calls, std::vector<UlmaroTest::FileCall>(3, UlmaroTest::FileCall::Write));
        calls.clear();
        // One millisecond short of the interval is still no look.
        clock_.advance(LoggerAgentFile::kLookIntervalMs - 1);
        EXPECT_TRUE(agent->write("still no look"));
        EXPECT_EQ(calls.size(), 1u);
        calls.clear();
        clock_.advance(1);
        EXPECT_TRUE(agent->write("looked"));
    }
    // The look asks the file and its name, and nothing is due.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), UlmaroTest::FileCall::Write), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), UlmaroTest::FileCall::PathStatus), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), UlmaroTest::FileCall::Open), 0);
    EXPECT_LE(calls.size(), 4u);
    // No sleep: with nothing due, the look never asked for the lock.
    EXPECT_EQ(clock_.sleepCount(), sleeps);
    other.relax();
}

TEST_F(LoggerAgentFileTest, TheSizeCountsTheBytesWrittenSinceTheLastLook) {
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    LoggerAgentFile::setRotationSize(1);
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    EXPECT_TRUE(agent->write(std::string((1 << 20) - 1000, 'x')));
    nextLook();
    // At this look the file is still below 1 MiB, so nothing rotates.
    EXPECT_TRUE(agent->write("below the limit"));
    EXPECT_EQ(dir_.names().size(), 1u);
    // These 1000 bytes, written between looks, carry the file over the limit, and the next look
    // rotates before its line.
    EXPECT_TRUE(agent->write(std::string(1000, 'y')));
    nextLook();
    EXPECT_TRUE(agent->write("rotated first"));
    EXPECT_EQ(dir_.names().size(), 2u);
}

TEST_F(LoggerAgentFileTest, ReopenStartsAFileMovedAwayAtOnce) {
    const std::string path = dir_.file("server.log");
    auto agent = agentFor(path);
    // An agent with no target, which reopenAll leaves alone.
    LoggerAgentFile idle;
    EXPECT_TRUE(agent->write("one"));
    ASSERT_EQ(::rename(path.c_str(), dir_.file("server.log.1").c_str()), 0);
    // Closes each live agent's file with the reason "Reopening log file". The note goes into the
    // moved file, which the agent still held.
    LoggerAgentFile::reopenAll();
    EXPECT_EQ(TempDir::read(dir_.file("server.log.1")),
              header("server.log", kStartLocal) + "one\r\n\r\nClosing log file \"server.log\". Time: " + kStartLocal +
                  ". Reason: Reopening log file.\r\n\r\n");
    EXPECT_TRUE(agent->write("two"));
    // The next write opens a new file under the name at once, with a header, without waiting for a
    // look.
    EXPECT_EQ(TempDir::read(path), header("server.log", kStartLocal) + "two\r\n");
    EXPECT_EQ(idle.getTarget(), "file:///");
    // An agent that is gone is no longer reached.
    agent.reset();
    LoggerAgentFile::reopenAll();
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"server.log", "server.log.1"}));
}

TEST_F(LoggerAgentFileTest, InTheLineFormatEveryNoteIsOneLine) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_LINE);
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    const std::string path = dir_.file("server.log");
    {
        auto agent = agentFor(path);
        EXPECT_TRUE(agent->write("one"));
        nextLook();
        EXPECT_TRUE(agent->write("two"));
    }
    const std::vector<std::string> names = dir_.names();
    ASSERT_EQ(names.size(), 2u);
    // A note: "NOTICE", the time, the logger's id and the thread; its text.
    const std::string notePrefix = "NOTICE   2018-06-04T10:20:0";
    const std::string noteId = "+01:00 (27.02)    ";
    const auto texts = [&](const std::string& content) {
        std::vector<std::string> out;
        // The line format ends lines with LF only, so no CR may appear.
        EXPECT_EQ(content.find('\r'), std::string::npos) << content;
        size_t start = 0;
        for (size_t at; (at = content.find('\n', start)) != std::string::npos; start = at + 1) {
            const std::string line = content.substr(start, at - start);
            const size_t text = line.find(": ");
            // The prefix stops at the tens of the seconds, so any second from 0 to 9 passes. The
            // id is compared one byte further on, and after it only thread digits may come before
            // ": ".
            const size_t id = notePrefix.size() + 1;
            const bool isNote = line.rfind(notePrefix, 0) == 0 && line.compare(id, noteId.size(), noteId) == 0 &&
                                text != std::string::npos &&
                                line.find_first_not_of("0123456789", id + noteId.size()) == text;
            out.push_back(isNote ? line.substr(text + 2) : "line: " + line);
        }
        // The content must end with a line end, leaving no partial line.
        EXPECT_EQ(start, content.size());
        return out;
    };
    // In this format the opening note names the program and its version instead of a header, and
    // the closing note carries no time.
    EXPECT_EQ(texts(TempDir::read(dir_.file(names[1]))),
              (std::vector<std::string>{
                  "Opened log file \"server.log\" by Ulmaro " + ProductVersion::text() + ".",
                  "line: one",
                  "Rotate condition(s): Size 0 >= 0",
                  "Rotation process started...",
                  "Renaming file from \"" + path + "\" to \"" + dir_.file(names[1]) + "\".",
                  "Closing log file \"server.log\": Rotating log file.",
              }));
    EXPECT_EQ(texts(TempDir::read(path)), (std::vector<std::string>{
                                              "Log continued from \"" + names[1] + "\".",
                                              "line: two",
                                              "Closing log file \"server.log\": Quitting Logger Agent.",
                                          }));
}

// Every payload line must come out whole and exactly once.
void expectEveryLineOnce(const TempDir& dir, const std::vector<std::string>& expected) {
    // Counts lines that start with "P" in every file of the directory, rotated ones included. A
    // torn or doubled line shows as a wrong total or as a count other than one.
    std::map<std::string, int> seen;
    for (const std::string& name : dir.names()) {
        for (const std::string& line : splitLines(TempDir::read(dir.file(name)))) {
            if (line.rfind("P", 0) == 0) ++seen[line];
        }
    }
    size_t total = 0;
    for (const auto& [line, count] : seen) total += count;
    EXPECT_EQ(total, expected.size());
    for (const std::string& line : expected) EXPECT_EQ(seen[line], 1) << line;
}

// The writer and index come first, so each line is unique, and the filler letter depends on the
// writer.
std::string payload(int writer, int n) {
    // Long enough that a torn line would show.
    return "P" + std::to_string(writer) + "-" + std::to_string(n) + " " + std::string(200, 'a' + writer % 26) + ".";
}

// Threads writing at once through one or two agents: every line once and
// whole, each thread's lines in the order it wrote them (lines handed to the
// thread writing at the time among them).
TEST_F(LoggerAgentFileTest, ThreadsAndTwoAgentsShareOneFile) {
    const std::string path = dir_.file("server.log");
    auto first = agentFor(path);
    auto second = agentFor(path);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads share the first agent and odd ones the second, both on the same path.
            LoggerAgentFile& agent = t % 2 == 0 ? *first : *second;
            for (int n = 0; n < kLines; ++n) agent.write(payload(t, n));
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kLines; ++n) expected.push_back(payload(t, n));
    }
    expectEveryLineOnce(dir_, expected);
    // stoi reads the writer number after "P" and stops at the dash; each writer's lines must come
    // in its own order.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : splitLines(TempDir::read(path))) {
        if (line.rfind("P", 0) != 0) continue;
        const int writer = std::stoi(line.substr(1));
        EXPECT_EQ(line, payload(writer, next[writer]++));
    }
}

TEST_F(LoggerAgentFileTest, TwoProcessesRotatingOneFileLoseNoLine) {
    // The size scheme with limit 0, as in SizeLimitZeroRotatesAnOpenFileAtEveryLook, makes any
    // look rotate the shared file.
    LoggerAgentFile::setRotationScheme(LoggerAgentFile::ROTATE_SIZE);
    const std::string path = dir_.file("server.log");
    constexpr int kLines = 150;
    const auto writeAll = [&](int writer) {
        LoggerAgentFile agent;
        agent.setTarget(path);
        bool ok = true;
        for (int n = 0; n < kLines; ++n) ok = agent.write(payload(writer, n)) && ok;
        return ok;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, skipping the test framework's teardown, and its exit status says
    // whether every write succeeded.
    if (child == 0) ::_exit(writeAll(1) ? 0 : 1);
    EXPECT_TRUE(writeAll(0));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> expected;
    for (int writer = 0; writer < 2; ++writer) {
        for (int n = 0; n < kLines; ++n) expected.push_back(payload(writer, n));
    }
    // Lines are sought in every file, since rotation can spread them over several.
    expectEveryLineOnce(dir_, expected);
}

}  // namespace
