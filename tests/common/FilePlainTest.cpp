/*
 * Exercises FilePlain against a real temporary directory. FaultyFileSystem injects errno failures
 * into open, read, write, close and rename, and FakeClock stands in for the retry waits. The tests
 * pin down the commit protocol: a guarded writer works on a ".tmp" copy under a ".lock" file and
 * only replaces the target at close. A discard, a failed write, a failed close or an exception
 * unwinding past the object leaves the old file untouched. codeOf and exceptionOf turn thrown
 * FileExceptions into values the tests can compare.
 */
#include "common/FilePlain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileGZ.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace {

using UlmaroTest::codeOf;
using UlmaroTest::exceptionOf;

using Ulmaro::FileBase;
using Ulmaro::FileException;
using Ulmaro::FilePlain;
using UlmaroTest::FakeClock;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

constexpr uint16_t kRead = FileBase::ACCESS_READ;
constexpr uint16_t kWrite = FileBase::ACCESS_WRITE;
constexpr uint16_t kReceive = 0x0E;  // write, truncate, create
constexpr uint16_t kLog = 0x7A;      // write, create, append, unsafe, no lock

// Each test gets a fresh TempDir; path_ names "data.in" inside it, which does not exist until a
// test writes it.
class FilePlainTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string path_ = dir_.file("data.in");
};

TEST_F(FilePlainTest, RoundTripsAcrossBufferSizes) {
    // Sizes on both sides of 1024, plus empty and large. The i*7 bytes include NUL at i=0, so the
    // round trip must be binary-clean.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{100000}}) {
        std::string content;
        for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7));
        {
            FilePlain file(path_);
            file.open(kReceive);
            EXPECT_EQ(file.write(content.data(), static_cast<int64_t>(size)), static_cast<int64_t>(size));
            EXPECT_EQ(file.getPosition(), static_cast<int64_t>(size));
            file.close();
        }
        EXPECT_EQ(TempDir::read(path_), content);
        FilePlain file(path_);
        file.open(kRead);
        std::string back;
        std::vector<char> buffer(1000);
        while (!file.isEof()) back.append(buffer.data(), static_cast<size_t>(file.read(buffer.data(), 1000)));
        EXPECT_EQ(back, content);
        // Once the end is reached, a further read throws FL_EOF instead of returning 0.
        EXPECT_EQ(codeOf([&] { file.read(buffer.data(), 1); }), FileException::FL_EOF);
        EXPECT_EQ(file.getSize(), size);
    }
    // Every size reuses one path, and no .tmp or .lock name may outlive a close.
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
}

TEST_F(FilePlainTest, ReadsLinesUntilEndOfFile) {
    // A lone \r is dropped and only \n ends a line, so "a\rb\r\n" yields "ab". The last line needs
    // no terminator.
    dir_.write("data.in", "a\rb\r\nlast");
    FilePlain file(path_);
    file.open(kRead);
    std::string line;
    EXPECT_EQ(file.readLine(line), "ab");
    EXPECT_EQ(file.readLine(line), "last");
    EXPECT_TRUE(file.isEof());
    EXPECT_EQ(codeOf([&] { file.readLine(line); }), FileException::FL_EOF);
}

TEST_F(FilePlainTest, RefusesBadOpensInOrder) {
    FilePlain file(path_);
    // The combination is checked before existence.
    EXPECT_EQ(codeOf([&] { file.open(kRead | FileBase::ACCESS_APPEND); }), FileException::FL_ACCESS_COMB);
    EXPECT_EQ(codeOf([&] { file.open(kWrite | FileBase::ACCESS_TRUNCATE | FileBase::ACCESS_APPEND); }),
              FileException::FL_ACCESS_COMB);
    // CREATE without WRITE is also refused as a combination.
    EXPECT_EQ(codeOf([&] { file.open(FileBase::ACCESS_CREATE); }), FileException::FL_ACCESS_COMB);
    const FileException missing = exceptionOf([&] { file.open(kRead); });
    EXPECT_EQ(missing.getCode(), FileException::FL_EXISTS_NOT);
    // The message is the path followed by "-->File does not exist.".
    EXPECT_EQ(missing.getExtraText(), path_ + "-->File does not exist.");
    dir_.write("data.in", "x");
    file.open(kRead);
    EXPECT_EQ(codeOf([&] { file.open(kRead); }), FileException::FL_IS_OPEN);
    std::string line;
    // A file opened only for reading refuses write and flush with FL_CANNOT_WRITE but stays open.
    EXPECT_EQ(codeOf([&] { file.write("x", 1); }), FileException::FL_CANNOT_WRITE);
    EXPECT_EQ(codeOf([&] { file.flush(); }), FileException::FL_CANNOT_WRITE);
    file.close();
    EXPECT_EQ(codeOf([&] { file.readLine(line); }), FileException::FL_IS_CLOSED);
    EXPECT_EQ(codeOf([&] { file.seek(0, 0); }), FileException::FL_IS_CLOSED);
    // readBlock on a closed file reports FL_READ, not FL_IS_CLOSED as readLine and seek do.
    EXPECT_EQ(codeOf([&] { file.readBlock(line, 1); }), FileException::FL_READ);
}

TEST_F(FilePlainTest, WritesGoThroughTheTmpFileUntilClose) {
    dir_.write("data.in", "old");
    FilePlain file(path_);
    file.open(kWrite | FileBase::ACCESS_APPEND);
    // Append starts at the end of the old content; "old" is 3 bytes.
    EXPECT_EQ(file.getPosition(), 3);
    file.writeLine("new");
    EXPECT_EQ(TempDir::read(path_), "old");
    // The .tmp copy holds old plus new while the target is untouched, and the .lock file exists
    // for the whole session.
    EXPECT_EQ(TempDir::read(path_ + ".tmp"), "oldnew\n");
    EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
    file.close();
    EXPECT_EQ(TempDir::read(path_), "oldnew\n");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
}

TEST_F(FilePlainTest, DiscardLeavesTheOldState) {
    {
        FilePlain file(path_);
        file.open(kReceive);
        file.writeText("never");
        // discard ends the session without a commit and leaves the object closed.
        file.discard();
        EXPECT_TRUE(file.isClosed());
    }
    // A discarded write to a missing target leaves no target, .tmp or .lock behind.
    EXPECT_TRUE(dir_.names().empty());
    dir_.write("data.in", "old");
    FilePlain file(path_);
    file.open(kReceive);
    file.writeText("never");
    file.discard();
    EXPECT_EQ(TempDir::read(path_), "old");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
}

TEST_F(FilePlainTest, UnsafeWritesGoInPlace) {
    dir_.write("data.in", "old");
    FilePlain file(path_);
    // kLog writes straight into the target, so the line is visible before close and no .tmp or
    // .lock remains.
    file.open(kLog);
    file.writeLine("line");
    EXPECT_EQ(TempDir::read(path_), "oldline\n");
    file.close();
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
}

TEST_F(FilePlainTest, AStaleTmpFileIsNotCarriedIntoANewFile) {
    // A leftover .tmp from an earlier session must not become the start of the appended content.
    dir_.write("data.in.tmp", "stale bytes of a crashed write");
    FilePlain file(path_);
    file.open(kWrite | FileBase::ACCESS_APPEND);
    file.writeText("fresh");
    file.close();
    EXPECT_EQ(TempDir::read(path_), "fresh");
}

TEST_F(FilePlainTest, AFailedWriteKeepsTheOldFile) {
    dir_.write("data.in", "good old content");
    FaultyFileSystem fs;
    FilePlain file(path_);
    file.open(kReceive);
    file.writeText("first part, ");
    // From here, writes to the .tmp name fail with ENOSPC.
    fs.fail(FileCall::Write, ENOSPC, ".tmp", 1);
    const FileException failed = exceptionOf([&] { file.writeText("second part"); });
    EXPECT_EQ(failed.getCode(), FileException::FL_WRITE);
    EXPECT_EQ(failed.getExtraText(), path_ + " - BFile error: 9 - Access: 2 - No space left on device (ENOSPC)");
    // Closing after a failed write commits nothing.
    EXPECT_EQ(codeOf([&] { file.close(); }), FileException::FL_WRITE);
    // The object ends closed even though close threw, and the target keeps its old bytes.
    EXPECT_TRUE(file.isClosed());
    EXPECT_EQ(TempDir::read(path_), "good old content");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
}

// A process out of descriptors must not take an existing file for missing:
// neither the lock's record of it (a discard would remove it) nor the tmp
// file's start (an append would drop the old content).
TEST_F(FilePlainTest, RunningOutOfDescriptorsKeepsTheOldFile) {
    struct Case {
        const char* label;
        uint16_t access;
        int skip;  // opens of the file's names before the one that fails
    };
    const Case cases[] = {
        {"a discarded write", kWrite, 2},
        {"an append without lock", uint16_t(kWrite | FileBase::ACCESS_APPEND | FileBase::ACCESS_NOLOCK), 0},
        {"a read-write session", uint16_t(kRead | kWrite | FileBase::ACCESS_NOLOCK), 0},
    };
    for (const Case& c : cases) {
        dir_.write("data.in", "good old content");
        FaultyFileSystem fs;
        // Opens of the data.in names fail with EMFILE after c.skip successful ones; in the
        // discarded-write case, the third open fails.
        fs.fail(FileCall::Open, EMFILE, "data.in", 1, c.skip);
        FilePlain file(path_);
        // Any step may throw; only the state afterwards is checked.
        try {
            file.open(c.access);
            file.writeText("new");
            if (c.access == kWrite) {
                file.discard();
            } else {
                file.close();
            }
        } catch (const FileException&) {
            // Failing is right; losing the file is not.
        }
        EXPECT_TRUE(file.isClosed()) << c.label;
        // Only the first 16 bytes are compared, since a session that does commit may add "new"
        // after the old content.
        EXPECT_EQ(TempDir::read(path_).substr(0, 16), "good old content") << c.label;
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"}) << c.label;
    }
}

// On network file systems a write-back error may only show at close(2).
TEST_F(FilePlainTest, AFailedCloseCommitsNothing) {
    // Both a truncating and an appending session must keep the old file when the tmp file's close
    // fails.
    for (const uint16_t access : {kReceive, uint16_t(kWrite | FileBase::ACCESS_APPEND)}) {
        dir_.write("data.in", "good old content");
        FaultyFileSystem fs;
        FilePlain file(path_);
        file.open(access);
        file.writeText("new content");
        fs.fail(FileCall::Close, EIO, ".tmp", 1);
        EXPECT_EQ(codeOf([&] { file.close(); }), FileException::FL_CANNOT_CLOSE) << access;
        EXPECT_TRUE(file.isClosed());
        EXPECT_EQ(TempDir::read(path_), "good old content") << access;
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"}) << access;
    }
}

TEST_F(FilePlainTest, AFailedCloseOfAFileOnlyReadIsIgnored) {
    dir_.write("data.in", "content");
    FaultyFileSystem fs;
    FilePlain file(path_);
    file.open(kRead);
    fs.fail(FileCall::Close, EIO, "data.in", 1);
    // For a read-only session the close error is swallowed, so nothing throws and codeOf returns
    // 0.
    EXPECT_EQ(codeOf([&] { file.close(); }), 0);
    EXPECT_TRUE(file.isClosed());
    // close is attempted exactly once, with no retry.
    EXPECT_EQ(fs.count(FileCall::Close, "data.in"), 1);
}

TEST_F(FilePlainTest, AnExceptionUnwindingPastTheFileDiscardsIt) {
    dir_.write("data.in", "good old content");
    try {
        FilePlain file(path_);
        file.open(kReceive);
        file.writeText("half");
        // The destructor runs during unwinding and discards the half-written data.
        throw std::runtime_error("connection lost");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(TempDir::read(path_), "good old content");
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
    {
        // Leaving scope normally commits; the destructor closes without an explicit close call.
        FilePlain file(path_);
        file.open(kReceive);
        file.writeText("complete");
    }
    EXPECT_EQ(TempDir::read(path_), "complete");
}

TEST_F(FilePlainTest, AFileOpenedWhileUnwindingStillCommits) {
    try {
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
        // Inside a catch handler the earlier exception is no longer unwinding, so this destructor
        // commits.
        FilePlain file(path_);
        file.open(kReceive);
        file.writeText("written in a handler");
    }
    EXPECT_EQ(TempDir::read(path_), "written in a handler");
}

TEST_F(FilePlainTest, ARenameThatKeepsFailingTriesTenTimes) {
    // FakeClock records sleeps instead of waiting, so the retries run instantly.
    FakeClock clock;
    dir_.write("data.in", "old");
    FaultyFileSystem fs;
    fs.fail(FileCall::Rename, EBUSY, ".tmp");
    FilePlain file(path_);
    file.open(kReceive);
    file.writeText("new");
    const FileException failed = exceptionOf([&] { file.close(); });
    EXPECT_EQ(failed.getCode(), FileException::FL_RENAME);
    EXPECT_EQ(failed.getExtraText(), "Failed to update the file \"" + path_ + "\"");
    // Ten attempts of six moves each, 2 s between moves and between attempts.
    EXPECT_EQ(fs.count(FileCall::Rename, ".tmp"), 60);
    // Five 2000 ms waits inside each of 10 attempts plus 9 waits between attempts: 100000 + 18000
    // = at least 118000 ms.
    EXPECT_GE(clock.sleptMilliseconds(), (10 * 5 * 2000) + 9 * 2000);
    EXPECT_TRUE(file.isClosed());
    EXPECT_EQ(TempDir::read(path_), "old");
    // After giving up, the new data survives in .tmp, the target keeps "old" and the lock is
    // released.
    EXPECT_EQ(TempDir::read(path_ + ".tmp"), "new");
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(FilePlainTest, ARenameThatFailsForANewFileLeavesNoEmptyFile) {
    FakeClock clock;
    FaultyFileSystem fs;
    fs.fail(FileCall::Rename, EBUSY, ".tmp");
    FilePlain file(path_);
    file.open(kReceive);
    file.writeText("new");
    EXPECT_EQ(codeOf([&] { file.close(); }), FileException::FL_RENAME);
    // A target that did not exist before is not left behind as an empty file.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FilePlainTest, AFailedOpenLeavesNothingBehind) {
    dir_.write("data.in", "old");
    FaultyFileSystem fs;
    // The first open of the .tmp name passes and the second fails.
    fs.fail(FileCall::Open, EMFILE, ".tmp", 1, 1);
    FilePlain file(path_);
    const FileException failed = exceptionOf([&] { file.open(kReceive); });
    EXPECT_EQ(failed.getCode(), FileException::FL_CANNOT_OPEN);
    EXPECT_EQ(failed.getExtraText(), path_ + ".tmp: Too many open files (EMFILE)");
    EXPECT_TRUE(file.isClosed());
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});

    fs.clear();
    fs.fail(FileCall::Read, EIO, "data.in");
    // A read error while copying the target's content into the tmp file reports FL_CANNOT_COPY,
    // and the target keeps "old".
    EXPECT_EQ(codeOf([&] { file.open(kReceive); }), FileException::FL_CANNOT_COPY);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"data.in"});
    EXPECT_EQ(TempDir::read(path_), "old");
}

TEST_F(FilePlainTest, SecondWriterIsLockedOut) {
    FilePlain first(path_);
    first.open(kReceive);
    first.writeText("first");
    FilePlain second(path_);
    // While first holds the lock, a second writer is refused with FL_IS_LOCKED.
    EXPECT_EQ(codeOf([&] { second.open(kReceive); }), FileException::FL_IS_LOCKED);
    // Readers take no lock and see the old state.
    FilePlain reader(path_);
    reader.open(kRead);
    // The reader opens the path and is at the end at once, so it sees no content while first
    // writes.
    EXPECT_TRUE(reader.isEof());
    reader.close();
    first.close();
    // Once first commits and releases the lock, the refused object can open.
    second.open(kReceive);
    second.writeText("second");
    second.close();
    EXPECT_EQ(TempDir::read(path_), "second");
}

TEST_F(FilePlainTest, AWriterThatLosesTheRaceLeavesTheWinnersTmpFile) {
    // Both writers find no lock file; the winner takes it just before the
    // loser tries to create it.
    FilePlain winner(path_);
    FaultyFileSystem fs;
    // The hook runs just before the loser opens the .lock name, so the winner takes the lock
    // first.
    fs.before(FileCall::Open, ".lock", [&] {
        winner.open(kReceive);
        winner.writeText("winner's data");
    });
    FilePlain loser(path_);
    // The loser fails with FL_CANNOT_LOCK and must not remove or overwrite the winner's .tmp file.
    EXPECT_EQ(codeOf([&] { loser.open(kReceive); }), FileException::FL_CANNOT_LOCK);
    EXPECT_EQ(TempDir::read(path_ + ".tmp"), "winner's data");
    winner.close();
    EXPECT_EQ(TempDir::read(path_), "winner's data");
}

TEST_F(FilePlainTest, SeeksWithTheFilesOrigins) {
    dir_.write("data.in", "0123456789");
    FilePlain file(path_);
    file.open(kRead);
    // Origins 0, 1 and 2 are start, current and end: 4, then 4+2=6, then 10+3=13 past the end,
    // then 10-3=7.
    EXPECT_EQ(file.seek(4, 0), 4);
    EXPECT_EQ(file.seek(2, 1), 6);
    EXPECT_EQ(file.seek(3, 2), 13);
    EXPECT_EQ(file.seek(-3, 2), 7);
    std::string block;
    // Asking for 5 bytes from position 7 gets only "789" and returns false.
    EXPECT_FALSE(file.readBlock(block, 5));
    EXPECT_EQ(block, "789");
    // A position before the start is refused with FL_POSITION.
    EXPECT_EQ(codeOf([&] { file.seek(-100, 0); }), FileException::FL_POSITION);
    // checkText throws on a NUL byte and accepts tab, CR and LF.
    EXPECT_THROW(file.checkText(std::string("a\0b", 3)), FileException);
    EXPECT_TRUE(file.checkText("a\tb\r\n"));
    EXPECT_EQ(file.getBaseName(), "data.in");
}

TEST(FileFactoryTest, PicksTheKindByContentThenByName) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        bool gzip;
    };
    // An existing file's first bytes decide before its name: ".gz" alone picks FileGZ only when no
    // file exists. The suffix match is case sensitive, and one-byte or empty files are plain.
    const Case cases[] = {
        {"magic.txt", "\x1f\x8b rest", true},
        {"plain.gz", "not gzip", false},
        {"missing.gz", nullptr, true},
        {"missing.GZ", nullptr, false},
        {"missing.txt", nullptr, false},
        {"one.gz", "\x1f", false},
        {"empty.gz", "", false},
    };
    for (const Case& c : cases) {
        if (c.content != nullptr) dir.write(c.name, c.content);
        Ulmaro::SmartPointer<FileBase> file = Ulmaro::FileFactory::getFile(dir.file(c.name));
        ASSERT_FALSE(file.isNull());
        EXPECT_EQ(dynamic_cast<Ulmaro::FileGZ*>(&*file) != nullptr, c.gzip) << c.name;
        // Every file the factory returns is still closed.
        EXPECT_TRUE(file->isClosed());
    }
}

}  // namespace
