/*
 * Exercises the lock that guards a target file. LockFile writes a sibling .lock file of four
 * lines: start time, expiry, the lock's identity and a fourth line. FilePlain::open takes that
 * lock and throws FL_IS_LOCKED while a live holder keeps it. The fixture gives a FakeClock, so
 * expiry is driven by advance, and a TempDir holding the target and its lock path. The tests cover
 * stale locks of a vanished holder, live holders in this and another process, unreadable lock
 * texts, racing threads, and unlocking after the lock file was replaced.
 */
#include "common/LockFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildLockHolder.h"
#include "FileTestSupport.h"
#include "common/FileException.h"
#include "common/FilePlain.h"
#include "common/StringUtils.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::FileBase;
using Ulmaro::FileException;
using Ulmaro::FilePlain;
using Ulmaro::LockFile;
using Ulmaro::TimeSpan;
using UlmaroTest::FakeClock;
using UlmaroTest::TempDir;

constexpr uint16_t kReceive = 0x0E;
constexpr int64_t kStart = 1528106707000LL;  // 2018-06-04 10:05:07 UTC

// Gives the FileException code that open throws; the tests below read 0 as opened.
int32_t openCode(FilePlain& file, uint16_t access = kReceive) {
    return UlmaroTest::codeOf([&] { file.open(access); });
}

// WritesItsFourLines expects exactly four lines from text that ends in a newline, so the trailing
// newline yields no empty fifth element.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    Ulmaro::split(text, '\n', lines);
    return lines;
}

class LockFileTest : public ::testing::Test {
protected:
    // Starting at kStart makes the times written into the lock file known in advance.
    FakeClock clock_{kStart};
    TempDir dir_;
    std::string target_ = dir_.file("data.in");
    std::string lockPath_ = target_ + ".lock";
};

TEST_F(LockFileTest, WritesItsFourLines) {
    LockFile lock(target_);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.targetExisted());
    // With a span of 30 seconds, the second line is the first plus 30 s. Passing true also creates
    // the missing target, which is left empty.
    ASSERT_TRUE(lock.lock(TimeSpan(30), true));
    const std::string text = TempDir::read(lockPath_);
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "20180604T100507Z");
    EXPECT_EQ(lines[1], "20180604T100537Z");
    EXPECT_EQ(lines[2], lock.getIdentity());
    EXPECT_EQ(lines[2].substr(0, 16), "20180604T100507Z");
    // The identity is the 16-character start stamp followed by 10 characters, each between space
    // and '}'.
    EXPECT_EQ(lines[2].size(), 26u);
    for (char c : lines[2].substr(16)) EXPECT_TRUE(c >= 32 && c <= 125);
    EXPECT_EQ(lines[3], "original");
    // Holding the target created it empty.
    EXPECT_EQ(TempDir::read(target_), "");

    LockFile other(target_);
    EXPECT_TRUE(other.isLocked());
    EXPECT_EQ(other.getHolder(), lock.getIdentity());
    // Only the object that took the lock may unlock it. A second LockFile on the same target is
    // refused.
    EXPECT_FALSE(other.unlock());
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(std::filesystem::exists(lockPath_));
}

TEST_F(LockFileTest, IdentitiesNeverRepeatWithinAProcess) {
    std::set<std::string> identities;
    // Every LockFile gets an identity when it is constructed, even if it never locks.
    for (int i = 0; i < 2000; ++i) identities.insert(LockFile(target_).getIdentity());
    EXPECT_EQ(identities.size(), 2000u);
}

TEST_F(LockFileTest, AnExpiredLockOfAGoneHolderIsBroken) {
    {
        LockFile crashed(target_);
        ASSERT_TRUE(crashed.lock(TimeSpan(30), false));
        // Destroyed without unlocking: the file stays, its flock goes.
    }
    ASSERT_TRUE(std::filesystem::exists(lockPath_));
    FilePlain file(target_);
    EXPECT_EQ(openCode(file), FileException::FL_IS_LOCKED);
    // Moving 31000 ms passes the 30-second expiry. Because no holder lives any more, the next open
    // breaks the stale lock and takes it over.
    clock_.advance(31000);
    EXPECT_EQ(openCode(file), 0);
    file.writeText("after the crash");
    file.close();
    EXPECT_EQ(TempDir::read(target_), "after the crash");
    // Closing removes the lock file that the open took over.
    EXPECT_FALSE(std::filesystem::exists(lockPath_));
}

TEST_F(LockFileTest, AnExpiredLockOfALiveHolderStands) {
    FilePlain holder(target_);
    holder.open(kReceive);
    // An hour is far past the default span, yet the open FilePlain still holds the lock, so expiry
    // alone does not break a live holder's lock.
    clock_.advance(3600 * 1000);
    FilePlain other(target_);
    EXPECT_EQ(openCode(other), FileException::FL_IS_LOCKED);
    holder.close();
    EXPECT_EQ(openCode(other), 0);
}

TEST_F(LockFileTest, AnExpiredLockOfALiveHolderInAnotherProcessStands) {
    // A live writer in another process: it keeps the file open until it is killed.
    UlmaroTest::ChildLockHolder child([this] {
        // The object is never destroyed, so the child keeps the lock until kill ends it.
        FilePlain* file = new FilePlain(target_);
        return UlmaroTest::codeOf([file] { file->open(kReceive); }) == 0;
    });
    ASSERT_TRUE(child.tookLock());
    FilePlain file(target_);
    EXPECT_EQ(openCode(file), FileException::FL_IS_LOCKED);
    clock_.advance(3600 * 1000);
    // Expiry does not free a lock whose holder lives in another process either.
    EXPECT_EQ(openCode(file), FileException::FL_IS_LOCKED);
    child.kill();
    // Once the child is dead its lock can be broken, and the open succeeds.
    EXPECT_EQ(openCode(file), 0);
    file.close();
}

TEST_F(LockFileTest, UnreadableLockTextsBlockOnlyWhileTheirHolderLives) {
    // Each text is empty, cut short, malformed, or has times past the fake clock with an odd
    // identity line. None has a live holder, so each is broken.
    for (const char* text : {"", "2018060", "garbage\n\n\n\n", "20450101T000000Z\n20450101T000030Z\nx\nmissing\n"}) {
        dir_.write("data.in.lock", text);
        FilePlain file(target_);
        EXPECT_EQ(openCode(file), 0) << text;
        file.discard();
        // Whatever the text was, the lock file is gone after discard.
        EXPECT_FALSE(std::filesystem::exists(lockPath_)) << text;
    }
}

TEST_F(LockFileTest, OnlyOneOfManyThreadsHoldsTheLock) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int32_t> codes(kThreads);
    std::vector<std::unique_ptr<FilePlain>> files;
    for (int i = 0; i < kThreads; ++i) files.push_back(std::make_unique<FilePlain>(target_));
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { codes[static_cast<size_t>(i)] = openCode(*files[static_cast<size_t>(i)]); });
    }
    for (std::thread& thread : threads) thread.join();
    int opened = 0;
    for (int i = 0; i < kThreads; ++i) {
        const int32_t code = codes[static_cast<size_t>(i)];
        // A losing thread may find the lock held or fail to take it at all, depending on how the
        // race falls.
        EXPECT_TRUE(code == 0 || code == FileException::FL_IS_LOCKED || code == FileException::FL_CANNOT_LOCK)
            << code;
        if (code == 0) {
            ++opened;
            files[static_cast<size_t>(i)]->close();
        }
    }
    // Exactly one of the eight opens wins.
    EXPECT_EQ(opened, 1);
}

TEST_F(LockFileTest, OwnUnlockLeavesALockFileThatIsNoLongerItsOwn) {
    LockFile lock(target_);
    ASSERT_TRUE(lock.lock(TimeSpan(30), false));
    // Someone removed the file and another holder made a new one.
    std::filesystem::remove(lockPath_);
    dir_.write("data.in.lock", "someone else's\n");
    // unlock still reports success but leaves the replacement file, which holds another holder's
    // text.
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(TempDir::read(lockPath_), "someone else's\n");
}

TEST_F(LockFileTest, TargetExistedIsJudgedWhenTheLockIsTaken) {
    LockFile lock(target_);
    // The answer is only known at lock time. The target is written between construction and lock,
    // and lock(…, true) sees it and keeps its content.
    EXPECT_FALSE(lock.targetExisted());
    dir_.write("data.in", "committed meanwhile");
    ASSERT_TRUE(lock.lock(TimeSpan(30), true));
    EXPECT_TRUE(lock.targetExisted());
    EXPECT_EQ(TempDir::read(target_), "committed meanwhile");
    EXPECT_TRUE(lock.unlock());
}

}  // namespace
