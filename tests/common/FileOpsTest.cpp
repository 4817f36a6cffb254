/*
 * Tests the FileOps functions for copying, moving, checking presence, reading file information,
 * listing, changing attributes and making or removing directories. Most tests work on a temporary
 * directory through the real file system. A FaultyFileSystem in scope makes chosen calls fail with
 * a given errno and counts calls, and FakeClock records the sleeps between move attempts. The last
 * test hands over a memory file system and its own clock, directly or through PlatformServices. It
 * checks that the process's file system and clock see none of those calls.
 */
#include "common/FileOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/FileUtils.h"
#include "platform/PlatformServices.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/MemoryFileSystem.h"
#include "support/TempDir.h"

namespace {

namespace FileOps = Ulmaro::FileOps;
using UlmaroTest::FakeClock;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type bits; a
// failed stat leaves the zeroed struct and gives 0.
uint32_t modeOf(const std::string& path) {
    struct stat s {};
    ::stat(path.c_str(), &s);
    return s.st_mode & 07777;
}

TEST(FileOpsTest, CopiesContentModeAndWriteTime) {
    TempDir dir;
    const std::string source = dir.write("source", "content");
    ::chmod(source.c_str(), 0640);
    // utimensat takes the access time first and the modification time second, so the source's
    // write time is 1500000000.
    const timespec times[2] = {{1000000000, 0}, {1500000000, 250}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);

    ASSERT_TRUE(FileOps::copy(source, dir.file("target"), false));
    EXPECT_EQ(TempDir::read(dir.file("target")), "content");
    EXPECT_EQ(modeOf(dir.file("target")), 0640u);
    struct stat s {};
    ::stat(dir.file("target").c_str(), &s);
    // The copy carries the source's modification time over to the second.
    EXPECT_EQ(s.st_mtim.tv_sec, 1500000000);

    dir.write("other", "old");
    // Without overwrite, an existing target makes copy fail and keeps its content.
    EXPECT_FALSE(FileOps::copy(source, dir.file("other"), false));
    EXPECT_EQ(TempDir::read(dir.file("other")), "old");
    EXPECT_TRUE(FileOps::copy(source, dir.file("other"), true));
    EXPECT_EQ(TempDir::read(dir.file("other")), "content");

    EXPECT_FALSE(FileOps::copy(dir.file("missing"), dir.file("x"), true));
    // A directory as source fails like a missing one, and neither leaves a target behind.
    EXPECT_FALSE(FileOps::copy(dir.path(), dir.file("x"), true));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST(FileOpsTest, NeverCopiesAFileOntoItself) {
    TempDir dir;
    const std::string file = dir.write("same", "keep me");
    EXPECT_FALSE(FileOps::copy(file, file, true));
    // The same file is recognised under a different spelling too, so its content is never
    // truncated by copying onto itself.
    EXPECT_FALSE(FileOps::copy(file, dir.path() + "/./same", true));
    EXPECT_EQ(TempDir::read(file), "keep me");
}

TEST(FileOpsTest, CopyFailingMidwayLeavesNoTarget) {
    TempDir dir;
    const std::string source = dir.write("source", std::string(200000, 'x'));
    FaultyFileSystem fs;
    // A write to the target fails with ENOSPC during the 200000-byte copy; the partial target must
    // be gone afterwards.
    fs.fail(FileCall::Write, ENOSPC, "target", 1, 1);
    EXPECT_FALSE(FileOps::copy(source, dir.file("target"), true));
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
}

TEST(FileOpsTest, MoveReplacesAndSyncs) {
    TempDir dir;
    const std::string source = dir.write("source", "new");
    const std::string target = dir.write("target", "old");
    FaultyFileSystem fs;
    EXPECT_TRUE(FileOps::move(source, target, true));
    EXPECT_EQ(TempDir::read(target), "new");
    EXPECT_FALSE(std::filesystem::exists(source));
    // The move syncs the source at least once.
    EXPECT_GE(fs.count(FileCall::Sync, "source"), 1);
}

TEST(FileOpsTest, MoveWithoutReplaceKeepsAnExistingTarget) {
    FakeClock clock;
    TempDir dir;
    const std::string source = dir.write("source", "new");
    const std::string target = dir.write("target", "old");
    // Without replace, the existing target blocks the move and both files keep their content,
    // while a free name is taken.
    EXPECT_FALSE(FileOps::move(source, target, false));
    EXPECT_EQ(TempDir::read(target), "old");
    EXPECT_EQ(TempDir::read(source), "new");
    EXPECT_TRUE(FileOps::move(source, dir.file("fresh"), false));
    EXPECT_EQ(TempDir::read(dir.file("fresh")), "new");
}

TEST(FileOpsTest, MoveRetriesFiveTimesTwoSecondsApart) {
    struct Case {
        int failures;
        bool moved;
    };
    // Each failed rename is followed by a 2000 ms wait, up to five retries: five failures still
    // move after 10000 ms, and six fail after the same wait.
    for (const Case c : {Case{0, true}, Case{5, true}, Case{6, false}}) {
        FakeClock clock;
        TempDir dir;
        const std::string source = dir.write("source", "data");
        FaultyFileSystem fs;
        fs.fail(FileCall::Rename, EBUSY, "source", c.failures);
        EXPECT_EQ(FileOps::move(source, dir.file("target"), true), c.moved) << c.failures;
        EXPECT_EQ(clock.sleptMilliseconds(), 2000 * std::min(c.failures, 5)) << c.failures;
        EXPECT_EQ(std::filesystem::exists(dir.file("target")), c.moved);
    }
}

// A failed sync is the end of the move: the pages it failed to write may be
// gone, and a sync tried again would report success without them.
TEST(FileOpsTest, AMoveWhoseSyncFailsIsNeverTriedAgain) {
    struct Case {
        const char* label;
        FileCall call;
        const char* pathPart;
        int skip;
        bool renamed;
    };
    const Case cases[] = {
        {"the file's sync", FileCall::Sync, "source", 0, false},
        {"the file cannot be opened to be synced", FileCall::Open, "source", 0, false},
        {"the directory's sync", FileCall::Sync, "", 1, true},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        TempDir dir;
        const std::string source = dir.write("source", "data");
        FaultyFileSystem fs;
        // Opens fail with EMFILE six times, so every attempt fails to open the file, while syncs
        // fail once with EIO.
        fs.fail(c.call, c.call == FileCall::Open ? EMFILE : EIO, c.pathPart, c.call == FileCall::Open ? 6 : 1, c.skip);
        bool syncFailed = false;
        // The fourth argument reports whether a sync failed, which tells the caller that another
        // attempt would be no use.
        EXPECT_FALSE(FileOps::move(source, dir.file("target"), true, &syncFailed)) << c.label;
        EXPECT_EQ(std::filesystem::exists(dir.file("target")), c.renamed) << c.label;
        if (c.call == FileCall::Open) {
            // No sync was made: the attempts go on, and none renames.
            EXPECT_FALSE(syncFailed) << c.label;
            EXPECT_EQ(fs.count(FileCall::Rename), 0) << c.label;
        } else {
            EXPECT_TRUE(syncFailed) << c.label;
            // After a failed sync no wait is made, so no further attempt follows.
            EXPECT_EQ(clock.sleepCount(), 0) << c.label;
            // In the directory case the rename was already done when the sync failed, so the
            // target exists yet move returns false.
            EXPECT_EQ(fs.count(FileCall::Rename), c.renamed ? 1 : 0) << c.label;
        }
    }
}

TEST(FileOpsTest, MoveToAnotherVolumeCopiesThroughATemporaryFile) {
    TempDir dir;
    const std::string source = dir.write("source", "payload");
    ::chmod(source.c_str(), 0600);
    dir.write("in/target", "old");
    FaultyFileSystem fs;
    // EXDEV, as a rename across file systems gives, makes move copy the data through a temporary
    // file. Mode 0600 carries over and no temporary is left in "in".
    fs.fail(FileCall::Rename, EXDEV, "/source", 1);
    EXPECT_TRUE(FileOps::move(source, dir.file("in/target"), true));
    EXPECT_EQ(TempDir::read(dir.file("in/target")), "payload");
    EXPECT_EQ(modeOf(dir.file("in/target")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(dir.names("in"), std::vector<std::string>{"target"});
}

TEST(FileOpsTest, FailedMoveToAnotherVolumeLeavesTargetAndSource) {
    FakeClock clock;
    TempDir dir;
    const std::string source = dir.write("source", "payload");
    dir.write("in/target", "old");
    FaultyFileSystem fs;
    fs.fail(FileCall::Rename, EXDEV, "/source");
    // Syncs of paths containing ".move" fail, so the copy through the temporary fails. The target
    // keeps its old content, the source stays and the temporary is removed.
    fs.fail(FileCall::Sync, EIO, ".move");
    EXPECT_FALSE(FileOps::move(source, dir.file("in/target"), true));
    EXPECT_EQ(TempDir::read(dir.file("in/target")), "old");
    EXPECT_EQ(TempDir::read(source), "payload");
    EXPECT_EQ(dir.names("in"), std::vector<std::string>{"target"});
}

TEST(FileOpsTest, ExistenceFollowsTheRules) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    EXPECT_FALSE(FileOps::exists(""));
    // A lone separator, / or \, names the root, and a trailing separator after a directory is
    // accepted.
    EXPECT_TRUE(FileOps::exists("/"));
    EXPECT_TRUE(FileOps::exists("\\"));
    EXPECT_TRUE(FileOps::exists(dir.path() + "/"));
    EXPECT_TRUE(FileOps::exists(dir.path() + "\\"));
    EXPECT_TRUE(FileOps::exists(file));
    EXPECT_FALSE(FileOps::exists(dir.file("missing")));
    // No drives here: "C:" is a relative name like any other.
    EXPECT_FALSE(FileOps::exists("C:"));
    FaultyFileSystem fs;
    fs.fail(FileCall::CheckReadable, EACCES, "/file");
    // A file that fails the readability check counts as absent.
    EXPECT_FALSE(FileOps::exists(file));
}

// Only the system's "no such file" or "not allowed" make a file missing; a
// process out of descriptors or memory must not take its files for missing.
TEST(FileOpsTest, PresenceTellsMissingFromUnknown) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    using Presence = FileOps::Presence;
    struct Case {
        FileCall call;
        int error;
        Presence presence;
    };
    // EMFILE and ENFILE on open still give Present, and EACCES and EPERM from the readability
    // check or ENOENT from the path status give Missing. Other errors give Unknown and hand their
    // errno back through error.
    const Case cases[] = {
        {FileCall::Open, EMFILE, Presence::Present},         {FileCall::Open, ENFILE, Presence::Present},
        {FileCall::CheckReadable, EACCES, Presence::Missing}, {FileCall::CheckReadable, EPERM, Presence::Missing},
        {FileCall::CheckReadable, EIO, Presence::Unknown},    {FileCall::CheckReadable, ENOMEM, Presence::Unknown},
        {FileCall::PathStatus, ENOENT, Presence::Missing},    {FileCall::PathStatus, ENOMEM, Presence::Unknown},
    };
    for (const Case& c : cases) {
        FaultyFileSystem fs;
        fs.fail(c.call, c.error, "/file");
        int error = 0;
        EXPECT_EQ(FileOps::findPresence(file, error), c.presence) << c.error;
        // exists is true only for Present, so Unknown counts as absent there too, and getFileInfo
        // fails for it.
        EXPECT_EQ(FileOps::exists(file), c.presence == Presence::Present) << c.error;
        if (c.presence == Presence::Unknown) {
            EXPECT_EQ(error, c.error);
            Ulmaro::FileInfo info;
            EXPECT_FALSE(FileOps::getFileInfo(file, info)) << c.error;
        }
    }
    FaultyFileSystem fs;
    fs.fail(FileCall::CheckReadable, EACCES, "/file");
    int error = 0;
    // findPath looks at the name alone, so a file failing the readability check is still Present.
    EXPECT_EQ(FileOps::findPath(file, error), Presence::Present) << "the name alone";
    EXPECT_EQ(FileOps::findPath(dir.file("missing"), error), Presence::Missing);
}

TEST(FileOpsTest, FileInfoTranslatesModeAndTimes) {
    TempDir dir;
    const std::string file = dir.write("file", "12345");
    // times[0] is the access time and times[1] the write time, so info.accessed and info.written
    // come from them in that order.
    const timespec times[2] = {{1528106707, 0}, {1541034061, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);

    Ulmaro::FileInfo info;
    ASSERT_TRUE(FileOps::getFileInfo(file, info));
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.attributes, FileOps::kAttributeNormal);
    EXPECT_EQ(info.fullPath, file);
    EXPECT_EQ(info.written.year, 2018);
    EXPECT_EQ(info.written.month, 11);
    EXPECT_EQ(info.written.day, 1);
    EXPECT_EQ(info.written.hour, 1);
    EXPECT_EQ(info.accessed.month, 6);

    ::chmod(file.c_str(), 0444);
    // Backslashes and "." segments are resolved, so fullPath matches the plain path; mode 0444
    // reads as kAttributeReadOnly alone.
    ASSERT_TRUE(FileOps::getFileInfo(dir.path() + "\\.\\file", info));
    EXPECT_EQ(info.attributes, FileOps::kAttributeReadOnly);
    EXPECT_EQ(info.fullPath, file);

    ASSERT_TRUE(FileOps::getFileInfo(dir.path(), info));
    EXPECT_EQ(info.attributes, FileOps::kAttributeDirectory);
    // A directory reports kAttributeDirectory and size 0.
    EXPECT_EQ(info.size, 0u);

    EXPECT_FALSE(FileOps::getFileInfo(dir.file("missing"), info));
    EXPECT_FALSE(info.exists);

    FaultyFileSystem fs;
    fs.fail(FileCall::CheckReadable, EACCES, "/file");
    EXPECT_FALSE(FileOps::getFileInfo(file, info));
    // When the readability check fails, getFileInfo returns false yet still marks the file as
    // existing.
    EXPECT_TRUE(info.exists);
}

TEST(FileOpsTest, FullPathOfARelativeNameStartsAtTheCurrentDirectory) {
    Ulmaro::FileInfo info;
    ASSERT_TRUE(FileOps::getFileInfo(".", info));
    std::string cwd = FileOps::getCurrentDirectory();
    // getCurrentDirectory ends with '/'; the full path of "." is the same without it, or "/" at
    // the root where removing it leaves nothing.
    ASSERT_EQ(cwd.back(), '/');
    cwd.pop_back();
    EXPECT_EQ(info.fullPath, cwd.empty() ? "/" : cwd);
}

TEST(FileOpsTest, ListingsAreSortedAndFilteredWithoutCase) {
    TempDir dir;
    for (const char* name : {"b.in", "A.IN", "c.txt", "a.in", "Z.in"}) dir.write(name, "");
    std::filesystem::create_directory(dir.file("sub.in"));
    std::vector<std::string> names;
    std::vector<bool> files;
    // The pattern matches without regard to case, and directories match too. Entries are sorted by
    // byte value, so capitals come before lower case.
    for (const auto& entry : FileOps::listDirectory(dir.path(), "*.in")) {
        names.push_back(entry.name);
        files.push_back(entry.isFile);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.IN", "Z.in", "a.in", "b.in", "sub.in"}));
    EXPECT_EQ(files, (std::vector<bool>{true, true, true, true, false}));

    const auto all = FileOps::listDirectory(dir.path() + "/", "*");
    // "*" gives the six created names plus "." and "..", which sort first.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[1].name, "..");
    EXPECT_FALSE(all[0].isFile);

    EXPECT_TRUE(FileOps::listDirectory(dir.path(), "*.none").empty());
    // A missing directory lists as empty rather than failing.
    EXPECT_TRUE(FileOps::listDirectory(dir.file("missing"), "*").empty());
}

TEST(FileOpsTest, AttributesOnlyChangeWriteBits) {
    TempDir dir;
    const std::string file = dir.write("file", "");
    ::chmod(file.c_str(), 0664);
    // Read-only clears every write bit, 0664 to 0444; Hidden leaves the mode alone.
    EXPECT_TRUE(FileOps::setAttributes(file, FileOps::kAttributeReadOnly | FileOps::kAttributeHidden));
    EXPECT_EQ(modeOf(file), 0444u);
    EXPECT_TRUE(FileOps::setAttributes(file, FileOps::kAttributeNormal));
    // Normal restores only the owner's write bit, so the group write bit of 0664 does not come
    // back; Archive changes nothing.
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_TRUE(FileOps::setAttributes(file, FileOps::kAttributeArchive));
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_FALSE(FileOps::setAttributes(dir.file("missing"), FileOps::kAttributeNormal));
}

TEST(FileOpsTest, FreeSpaceAndDirectories) {
    TempDir dir;
    uint64_t bytes = 0;
    EXPECT_TRUE(FileOps::getFreeSpace(dir.path(), bytes));
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(FileOps::makeDirectory(dir.file("one")));
    // makeDirectory fails for an existing name and for a missing parent, and remove fails on a
    // directory but removes a file.
    EXPECT_FALSE(FileOps::makeDirectory(dir.file("one")));
    EXPECT_FALSE(FileOps::makeDirectory(dir.file("x/y")));
    EXPECT_FALSE(FileOps::remove(dir.file("one")));
    EXPECT_TRUE(FileOps::remove(dir.write("f", "")));
    FaultyFileSystem fs;
    fs.fail(FileCall::FreeSpace, EIO);
    EXPECT_FALSE(FileOps::getFreeSpace(dir.path(), bytes));
    fs.fail(FileCall::CurrentDirectory, ENOENT);
    // A failed current-directory lookup gives an empty string.
    EXPECT_EQ(FileOps::getCurrentDirectory(), "");
}

// The forms handed a file system work on it alone, and a move waits out its
// retries on the clock it is handed: the process's file system and clock
// see nothing of them.
TEST(FileOpsTest, TheHandedFormsWorkOnlyOnWhatTheyAreHanded) {
    struct OwnClock : FakeClock {
        // Built with NotYetInstalled, this clock serves only through services, while processClock
        // stands for the process's clock.
        OwnClock() : FakeClock(NotYetInstalled{}) {}
    } clock;
    FakeClock processClock;
    FaultyFileSystem process;
    int processCalls = 0;
    // Counts every call reaching the process file system, which must stay at 0.
    process.watch([&](FileCall, const std::vector<std::string>&, bool) {
        ++processCalls;
        return 0;
    });
    UlmaroTest::MemoryFileSystem memory;
    const Ulmaro::Platform::PlatformServices services =
        Ulmaro::Platform::PlatformServices().withFileSystem(memory).withClock(clock);

    ASSERT_TRUE(FileOps::makeDirectory(memory, "/d"));
    EXPECT_TRUE(FileOps::exists(memory, "/d/"));
    ASSERT_TRUE(memory.writeFile("/d/a", "data"));
    EXPECT_TRUE(FileOps::copy(memory, "/d/a", "/d/b", false));
    EXPECT_FALSE(FileOps::copy(memory, "/d/a", "/d/b", false));
    // move takes both its file system and its clock for retry waits from services.
    EXPECT_TRUE(FileOps::move(services, "/d/b", "/d/c", true));
    // A target that stays taken: five retries, two seconds apart, on the clock handed.
    EXPECT_FALSE(FileOps::move(services, "/d/c", "/d/a", false));
    EXPECT_EQ(clock.sleptMilliseconds(), 5 * 2000);
    std::string content;
    EXPECT_TRUE(memory.readFile("/d/c", content));
    EXPECT_EQ(content, "data");
    std::vector<std::string> files;
    for (const Ulmaro::DirectoryEntry& entry : FileOps::listDirectory(memory, "/d", "*")) {
        if (entry.isFile) files.push_back(entry.name);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"a", "c"}));
    Ulmaro::FileInfo info;
    // A relative name is completed to /d/a on the memory file system.
    EXPECT_TRUE(FileOps::getFileInfo(memory, "d/a", info));
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(info.fullPath, "/d/a");
    uint64_t bytes = 0;
    EXPECT_TRUE(FileOps::getFreeSpace(memory, "/d", bytes));
    EXPECT_GT(bytes, 0u);
    // Read-only is kept unless forced.
    EXPECT_TRUE(FileOps::setAttributes(memory, "/d/a", FileOps::kAttributeReadOnly));
    // Without force, a read-only file is not removed.
    EXPECT_FALSE(Ulmaro::FileUtils::removeFile(memory, "/d/a", false));
    EXPECT_TRUE(Ulmaro::FileUtils::removeFile(memory, "/d/a", true));
    EXPECT_TRUE(FileOps::remove(memory, "/d/c"));
    int error = 0;
    EXPECT_EQ(FileOps::findPresence(memory, "/d/c", error), FileOps::Presence::Missing);
    EXPECT_EQ(FileOps::findPath(memory, "/d", error), FileOps::Presence::Present);
    EXPECT_TRUE(memory.namesIn("/d").empty());

    // None of the calls above reached the process's file system or clock.
    EXPECT_EQ(processCalls, 0);
    EXPECT_EQ(processClock.sleptMilliseconds(), 0);
}

}  // namespace
