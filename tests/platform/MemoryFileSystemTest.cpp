/*
 * Checks the in-memory file system that the tests use in place of the real one. It should give
 * each call the result and errno that Linux gives: rename replacing or refusing a taken name,
 * ordered listings, directory-relative calls, and a capacity limit. The helpers below build on its
 * open, read, write and close calls. Every test uses a fresh instance, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/MemoryFileSystem.h"

using namespace Ulmaro::Platform;
using UlmaroTest::MemoryFileSystem;

namespace {

// Creates or truncates the file and writes all of the content. It returns the open error,
// otherwise the write error. The result of close is not checked.
int writeFile(MemoryFileSystem& fs, const std::string& path, const std::string& content) {
    int fd = -1;
    if (const int error = fs.open(path, kOpenWrite | kOpenCreate | kOpenTruncate, 0644, fd); error != 0) return error;
    size_t written = 0;
    const int error = fs.write(fd, content.data(), content.size(), written);
    fs.close(fd);
    return error;
}

std::string contentOf(MemoryFileSystem& fs, const std::string& path) {
    std::string content;
    return fs.readFile(path, content) ? content : "<none>";
}

std::string readAll(MemoryFileSystem& fs, int fd) {
    std::string content;
    // Four bytes per read, so any content longer than that needs more than one pass through the
    // loop.
    char buffer[4];
    for (;;) {
        size_t got = 0;
        // Stops at the end of the file or at the first error, and returns what was read before it.
        if (fs.read(fd, buffer, sizeof buffer, got) != 0 || got == 0) return content;
        content.append(buffer, got);
    }
}

// The working-file pattern of every durable writer: a rename onto a taken
// name replaces it atomically, or leaves both alone, and a reader that had
// the old file open keeps reading the old content.
TEST(MemoryFileSystemTest, RenameOntoATakenName) {
    const struct {
        bool replace;
        int error;
        const char* target;
        const char* source;
    } cases[] = {
        {true, 0, "new", "<none>"},
        {false, EEXIST, "old", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replace);
        MemoryFileSystem fs;
        fs.makeDirectories("/d");
        ASSERT_EQ(writeFile(fs, "/d/target", "old"), 0);
        ASSERT_EQ(writeFile(fs, "/d/target.tmp", "new"), 0);
        int reader = -1;
        // Opened before the rename, so this reader must still see the replaced content afterwards.
        ASSERT_EQ(fs.open("/d/target", kOpenRead, 0, reader), 0);
        EXPECT_EQ(fs.rename("/d/target.tmp", "/d/target", c.replace), c.error);
        EXPECT_EQ(contentOf(fs, "/d/target"), c.target);
        EXPECT_EQ(contentOf(fs, "/d/target.tmp"), c.source);
        EXPECT_EQ(readAll(fs, reader), "old");
        EXPECT_EQ(fs.close(reader), 0);
    }
}

TEST(MemoryFileSystemTest, AListingAfterARemoveHasTheRestInOrder) {
    MemoryFileSystem fs;
    fs.makeDirectories("/in/sub");
    // Written out of order, so the sorted listing shows that the order comes from the file system
    // and not from when the files were created.
    for (const char* name : {"c", "a", "b"}) ASSERT_EQ(writeFile(fs, std::string("/in/") + name, name), 0);
    EXPECT_EQ(fs.remove("/in/b"), 0);
    std::vector<DirectoryItem> items;
    ASSERT_EQ(fs.listDirectory("/in", items), 0);
    std::vector<std::string> names;
    for (const DirectoryItem& item : items) names.push_back(item.name + (item.isDirectory ? "/" : ""));
    // "." and ".." come first and the rest is sorted by name. Directories are marked with a
    // trailing "/" by the loop above, and the removed "b" is absent.
    EXPECT_EQ(names, (std::vector<std::string>{"./", "../", "a", "c", "sub/"}));
    FileStatus status;
    EXPECT_EQ(fs.pathStatus("/in/b", true, status), ENOENT);
    // The name is free again: an exclusive create takes it.
    int fd = -1;
    EXPECT_EQ(fs.open("/in/b", kOpenWrite | kOpenCreate | kOpenExclusive, 0644, fd), 0);
    EXPECT_EQ(fs.close(fd), 0);
}

// Each call's error as Linux gives it, for the callers that tell them apart.
TEST(MemoryFileSystemTest, CallsFailWithTheSystemsErrors) {
    MemoryFileSystem fs;
    fs.makeDirectories("/d/full");
    ASSERT_EQ(writeFile(fs, "/d/file", "x"), 0);
    ASSERT_EQ(writeFile(fs, "/d/full/inside", "x"), 0);
    int fd = -1;
    // Each call runs while the array is initialised, in order, and shares one fd. A failed open
    // must leave no descriptor behind, which the count at the end checks.
    const struct {
        const char* what;
        int result;
        int error;
    } cases[] = {
        {"open below a missing directory", fs.open("/none/f", kOpenWrite | kOpenCreate, 0644, fd), ENOENT},
        {"open below a file", fs.open("/d/file/f", kOpenWrite | kOpenCreate, 0644, fd), ENOTDIR},
        {"open a directory to write", fs.open("/d", kOpenWrite, 0, fd), EISDIR},
        {"open a file as a directory", fs.open("/d/file", kOpenDirectory, 0, fd), ENOTDIR},
        {"exclusive create of a taken name", fs.open("/d/file", kOpenWrite | kOpenCreate | kOpenExclusive, 0644, fd),
         EEXIST},
        {"remove a missing file", fs.remove("/d/none"), ENOENT},
        {"remove a directory as a file", fs.remove("/d/full"), EISDIR},
        {"remove a directory not empty", fs.removeDirectory("/d/full"), ENOTEMPTY},
        {"make a directory that exists", fs.makeDirectory("/d/full", 0755), EEXIST},
        {"rename a file onto a directory", fs.rename("/d/file", "/d/full", true), EISDIR},
        {"close what was never opened", fs.close(12), EBADF},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.error) << c.what;
    // None of the failing opens above may have left a descriptor open.
    EXPECT_EQ(fs.openDescriptors(), 0u);
}

// A group commit creates, renames and syncs in the directory it opened,
// wherever its path went meanwhile.
TEST(MemoryFileSystemTest, NamesInAnOpenDirectoryFollowIt) {
    MemoryFileSystem fs;
    fs.makeDirectories("/a");
    int directory = -1;
    // The directory is held by its descriptor, so later calls relative to it reach the directory
    // itself and not the path "/a".
    ASSERT_EQ(fs.open("/a", kOpenDirectory, 0, directory), 0);
    ASSERT_EQ(fs.rename("/a", "/b", false), 0);
    int fd = -1;
    // Created through the descriptor after the rename, so the file lands in "/b".
    ASSERT_EQ(fs.openAt(directory, "f.tmp", kOpenWrite | kOpenCreate | kOpenExclusive, 0644, fd), 0);
    size_t written = 0;
    ASSERT_EQ(fs.write(fd, "data", 4, written), 0);
    EXPECT_EQ(fs.sync(fd), 0);
    EXPECT_EQ(fs.close(fd), 0);
    EXPECT_EQ(fs.renameAt(directory, "f.tmp", "f", false), 0);
    EXPECT_EQ(fs.sync(directory), 0);
    EXPECT_EQ(contentOf(fs, "/b/f"), "data");
    // namesIn lists the entries without "." and "..".
    EXPECT_EQ(fs.namesIn("/b"), std::vector<std::string>{"f"});
    EXPECT_EQ(fs.removeAt(directory, "f"), 0);
    EXPECT_EQ(fs.namesIn("/b"), std::vector<std::string>{});
    EXPECT_EQ(fs.close(directory), 0);
    // One sync for the file and one for the directory.
    EXPECT_EQ(fs.syncs(), 2u);
}

// Free space counts what files hold, a file open after its removal
// included; a write that does not fit fails whole.
TEST(MemoryFileSystemTest, AWriteBeyondTheCapacityFailsWithNoSpace) {
    // The file system holds 100 bytes in total.
    MemoryFileSystem fs(100);
    fs.makeDirectories("/v");
    ASSERT_EQ(writeFile(fs, "/v/a", std::string(60, 'a')), 0);
    uint64_t free = 0;
    ASSERT_EQ(fs.freeSpace("/v", free), 0);
    // 100 bytes of capacity minus the 60 held by "/v/a" leaves 40.
    EXPECT_EQ(free, 40u);
    int held = -1;
    ASSERT_EQ(fs.open("/v/a", kOpenRead, 0, held), 0);
    // The name goes away, but its 60 bytes stay counted while the descriptor is open.
    ASSERT_EQ(fs.remove("/v/a"), 0);
    // 41 bytes do not fit into the 40 that remain.
    EXPECT_EQ(writeFile(fs, "/v/b", std::string(41, 'b')), ENOSPC);
    EXPECT_EQ(contentOf(fs, "/v/b"), "");
    ASSERT_EQ(fs.close(held), 0);
    // Closing the last descriptor of the removed file frees its 60 bytes, so all 100 bytes are
    // free again.
    EXPECT_EQ(writeFile(fs, "/v/b", std::string(41, 'b')), 0);
    ASSERT_EQ(fs.freeSpace("/v", free), 0);
    // 100 bytes minus the 41 just written leaves 59.
    EXPECT_EQ(free, 59u);
}

}  // namespace
