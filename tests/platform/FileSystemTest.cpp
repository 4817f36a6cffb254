/*
 * Checks the file system layer reached through currentFileSystem: path spelling, descriptor flags,
 * renames that may or may not replace, locks, status with and without following links, sorted
 * listings and filtered directory scans. The FaultyFileSystem wrapper installs itself as the
 * current file system for its lifetime, fails the calls it is told to, runs hooks before chosen
 * calls and counts calls per kind and path. Once the wrapper is destroyed, the earlier file system
 * is current again. The scan test runs the same checks against the plain POSIX file system and
 * against the wrapper, so both scan paths must agree.
 */
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <map>

#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace {

using namespace Ulmaro::Platform;
using UlmaroTest::TempDir;

// Uses EXPECT rather than ASSERT, so the test goes on after a failed open; the descriptor then
// wraps -1.
UniqueDescriptor openOrFail(const std::string& path, uint32_t flags) {
    int fd = -1;
    EXPECT_EQ(currentFileSystem().open(path, flags, 0644, fd), 0) << path;
    return UniqueDescriptor(fd);
}

TEST(FileSystemTest, BackslashesReachTheSystemAsSlashes) {
    TempDir dir;
    dir.write("sub/file", "data");
    // Backslashes in the path are turned into slashes before the system sees them.
    UniqueDescriptor file = openOrFail(dir.path() + "\\sub\\file", kOpenRead);
    char buffer[8] = {};
    size_t got = 0;
    EXPECT_EQ(currentFileSystem().read(file.get(), buffer, sizeof buffer, got), 0);
    EXPECT_EQ(std::string(buffer, got), "data");
}

TEST(FileSystemTest, DescriptorsAreClosedOnExec) {
    TempDir dir;
    for (uint32_t flags : {kOpenRead | kOpenWrite | kOpenCreate, kOpenDirectory}) {
        UniqueDescriptor fd = openOrFail(flags == kOpenDirectory ? dir.path() : dir.file("f"), flags);
        // FD_CLOEXEC set means the descriptor is not passed on to a program started with exec.
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(FileSystemTest, RenameWithoutReplaceRefusesATakenName) {
    TempDir dir;
    const std::string a = dir.write("a", "A");
    const std::string b = dir.write("b", "B");
    FileSystem& fs = currentFileSystem();
    // Without replace, a taken target gives EEXIST and leaves both files as they were.
    EXPECT_EQ(fs.rename(a, b, false), EEXIST);
    EXPECT_EQ(TempDir::read(b), "B");
    EXPECT_EQ(fs.rename(a, dir.file("c"), false), 0);
    // With replace, b is overwritten and so holds A's content.
    EXPECT_EQ(fs.rename(dir.file("c"), b, true), 0);
    EXPECT_EQ(TempDir::read(b), "A");
}

TEST(FileSystemTest, FlockBelongsToTheOpenFile) {
    TempDir dir;
    const std::string path = dir.write("lock", "");
    FileSystem& fs = currentFileSystem();
    UniqueDescriptor first = openOrFail(path, kOpenRead);
    UniqueDescriptor second = openOrFail(path, kOpenRead);
    EXPECT_EQ(fs.lock(first.get()), 0);
    // Both descriptors belong to this one process, yet the second one is refused: the lock is held
    // by the open file, not the process, and the attempt does not block.
    EXPECT_EQ(fs.lock(second.get()), EWOULDBLOCK);
    EXPECT_EQ(fs.unlock(first.get()), 0);
    EXPECT_EQ(fs.lock(second.get()), 0);

    FileStatus byDescriptor;
    FileStatus byPath;
    EXPECT_EQ(fs.status(first.get(), byDescriptor), 0);
    EXPECT_EQ(fs.pathStatus(path, true, byPath), 0);
    // The descriptor and the path resolve to the same file, so their statuses must match.
    EXPECT_TRUE(byDescriptor.isSameFile(byPath));
    EXPECT_EQ(byPath.type, FileType::Regular);
}

TEST(FileSystemTest, StatusCanStopAtALink) {
    TempDir dir;
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("link"));
    FileStatus status;
    // Following the dangling link ends in ENOENT; stopping at it returns the link's own status.
    EXPECT_EQ(currentFileSystem().pathStatus(dir.file("link"), true, status), ENOENT);
    EXPECT_EQ(currentFileSystem().pathStatus(dir.file("link"), false, status), 0);
    EXPECT_EQ(status.type, FileType::SymbolicLink);
}

TEST(FileSystemTest, ListingsAreSortedByteWise) {
    TempDir dir;
    for (const char* name : {"b", "B", "a", "_"}) dir.write(name, "");
    std::filesystem::create_directory(dir.file("d"));
    std::vector<DirectoryItem> items;
    ASSERT_EQ(currentFileSystem().listDirectory(dir.path(), items), 0);
    std::vector<std::string> names;
    for (const DirectoryItem& item : items) names.push_back(item.name + (item.isDirectory ? "/" : ""));
    // Byte order puts '.' (0x2E) before 'B', 'B' before '_' and '_' before lower case, and the
    // listing includes the dot entries as directories.
    EXPECT_EQ(names, (std::vector<std::string>{"./", "../", "B", "_", "a", "b", "d/"}));
}

TEST(FileSystemTest, AScanOffersTheWantedEntriesWithTheirTypeAndTime) {
    TempDir dir;
    dir.write("one.in", "1");
    dir.write("two.in", "2");
    dir.write("two.in.tmp", "working");
    std::filesystem::create_directory(dir.file("sub.in"));
    std::filesystem::create_symlink(dir.file("one.in"), dir.file("link.in"));
    const std::filesystem::path older = dir.file("one.in");
    // Backdates one.in by an hour, so the modified times checked below differ by about 3600
    // seconds.
    std::filesystem::last_write_time(older, std::filesystem::last_write_time(older) - std::chrono::hours(1));
    // Drops two.in.tmp and a name that is only ".in".
    const auto wanted = [](const std::string& name) { return name.size() > 3 && name.ends_with(".in"); };
    // The system's own scan, and the one every other file system gets.
    PosixFileSystem posix;
    UlmaroTest::FaultyFileSystem faulty;
    for (FileSystem* fs : {static_cast<FileSystem*>(&posix), static_cast<FileSystem*>(&faulty)}) {
        std::map<std::string, ScannedEntry> seen;
        ASSERT_EQ(fs->scanDirectory(dir.path(), wanted, [&](const ScannedEntry& entry) {
            seen[entry.name] = entry;
            return true;
        }), 0);
        // The four are one.in, two.in, sub.in and link.in.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen["one.in"].type, FileType::Regular);
        EXPECT_EQ(seen["two.in"].type, FileType::Regular);
        EXPECT_EQ(seen["sub.in"].type, FileType::Directory);
        // The link is reported as a link, not as the file it points to.
        EXPECT_EQ(seen["link.in"].type, FileType::SymbolicLink);
        EXPECT_NEAR(seen["two.in"].modified.seconds - seen["one.in"].modified.seconds, 3600, 2);
        EXPECT_GT(seen["two.in"].modified.seconds, 1000000000);
        // A visitor that has seen enough stops the scan.
        int visits = 0;
        // The visitor returns false on its second call, which stops the scan, and the scan still
        // returns 0.
        EXPECT_EQ(fs->scanDirectory(dir.path(), wanted, [&](const ScannedEntry&) { return ++visits < 2; }), 0);
        EXPECT_EQ(visits, 2);
        EXPECT_EQ(fs->scanDirectory(dir.file("missing"), wanted, [](const ScannedEntry&) { return true; }), ENOENT);
    }
}

TEST(FileSystemTest, FaultyWrapperFailsChosenCallsAndRestores) {
    TempDir dir;
    const std::string path = dir.write("f", "x");
    FileSystem& real = currentFileSystem();
    {
        UlmaroTest::FaultyFileSystem fs;
        EXPECT_EQ(&currentFileSystem(), &fs);
        // With these arguments, only the second open of a path matching "/f" fails: the first and
        // third succeed.
        fs.fail(UlmaroTest::FileCall::Open, EMFILE, "/f", 1, 1);
        int fd = -1;
        EXPECT_EQ(currentFileSystem().open(path, kOpenRead, 0, fd), 0);
        UniqueDescriptor first(fd);
        EXPECT_EQ(currentFileSystem().open(path, kOpenRead, 0, fd), EMFILE);
        EXPECT_EQ(currentFileSystem().open(path, kOpenRead, 0, fd), 0);
        UniqueDescriptor third(fd);
        int ran = 0;
        fs.before(UlmaroTest::FileCall::Read, "/f", [&] { ++ran; });
        char c = 0;
        size_t got = 0;
        EXPECT_EQ(currentFileSystem().read(third.get(), &c, 1, got), 0);
        EXPECT_EQ(ran, 1);
        // The failed open is counted too, making three.
        EXPECT_EQ(fs.count(UlmaroTest::FileCall::Open, "/f"), 3);
    }
    EXPECT_EQ(&currentFileSystem(), &real);
}

}  // namespace
