/*
 * Checks the FileUtils path and file helpers. The pure string functions are driven through
 * expectEach tables. The directory, removal, temp-name and size helpers run against a real
 * TempDir, with FaultyFileSystem failing chosen calls and FakeClock fixing the stamp in temp
 * names. Both separators are accepted on input, while normalised and canonical forms are written
 * with forward slashes.
 */
#include "common/FileUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/FileOps.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace {

namespace FileUtils = Ulmaro::FileUtils;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

struct TextCase {
    const char* input;
    const char* expected;
};

// Runs fn on each input and reports the input alongside any mismatch.
template <class Fn>
void expectEach(const std::vector<TextCase>& cases, Fn fn) {
    for (const TextCase& c : cases) EXPECT_EQ(fn(c.input), c.expected) << "input: " << c.input;
}

TEST(FileUtilsTest, NormalisesSeparatorsToSlashes) {
    // Backslashes become slashes and runs of separators collapse to one, except that a leading
    // pair stays a double slash.
    expectEach({{"", ""},
                {"\\\\server///x", "//server/x"},
                {"//server\\\\x", "//server/x"},
                {"C:\\dir\\\\file", "C:/dir/file"},
                {"a/\\/b", "a/b"},
                {"\\", "/"},
                {"x", "x"}},
               [](std::string path) {
                   const size_t length = FileUtils::normalisePath(path);
                   // The returned length equals the new size of the string.
                   EXPECT_EQ(length, path.size());
                   return path;
               });
}

TEST(FileUtilsTest, StripsAndAppendsSeparators) {
    // Trailing separators are removed, but a path made only of separators keeps one; the rest of
    // the path keeps its separator kind.
    expectEach({{"C:\\dir\\\\\\", "C:\\dir"}, {"\\", "\\"}, {"/", "/"}, {"//", "/"}, {"a/", "a"}, {"", ""}},
               [](std::string path) {
                   FileUtils::stripTrailingSeparators(path);
                   return path;
               });
    // A '/' is added unless the path already ends in either separator, and an empty path stays
    // empty.
    expectEach({{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}}, [](std::string path) {
        FileUtils::appendSeparator(path);
        return path;
    });
}

TEST(FileUtilsTest, SplitsPathsAtEitherSeparator) {
    // getDirectory keeps the trailing separator and returns empty for a bare name.
    expectEach({{"file.txt", ""}, {"C:\\dir\\file", "C:\\dir\\"}, {"/a/b", "/a/"}, {"a\\b/c", "a\\b/"}},
               FileUtils::getDirectory);
    // getParentDirectory ignores one trailing separator, so "C:\\a\\b\\" and "C:\\a\\b" give the
    // same parent; "/" has none.
    expectEach({{"C:\\a\\b\\", "C:\\a\\"}, {"C:\\a\\b", "C:\\a\\"}, {"a", ""}, {"/a", "/"}, {"/", ""}},
               FileUtils::getParentDirectory);
    expectEach({{"C:\\dir\\", ""}, {"file", "file"}, {"/a/b.txt", "b.txt"}, {"a\\b", "b"}}, FileUtils::getFileName);
    // The extension is whatever follows the last dot, even a dot in a directory name; a trailing
    // dot gives empty.
    expectEach({{"C:\\my.dir\\file", "dir\\file"}, {"a.in.gz", "gz"}, {"noext", ""}, {"a.", ""}},
               FileUtils::getExtension);
}

TEST(FileUtilsTest, CanonicalPathsNeverClimbAboveTheRoot) {
    // ".." removes the part before it. A relative path keeps leading "..", a rooted one drops
    // them, so "\\a\\..\\..\\x" gives "/x"; trailing slashes and a leading double separator
    // survive.
    expectEach({{"", ""},
                {"a/./b//c", "a/b/c"},
                {"a\\b\\..\\c", "a/c"},
                {"..\\x\\..\\y", "../y"},
                {"a/../../b", "../b"},
                {"\\a\\b", "/a/b"},
                {"\\a\\..\\..\\x", "/x"},
                {"/../x", "/x"},
                {"/a/..", "/"},
                {"/", "/"},
                {"\\", "/"},
                {"a/..", ""},
                {"./", ""},
                {"a/b/", "a/b/"},
                {"\\\\server\\..\\x", "//x"},
                {"/in//data-1-2-0.in", "/in/data-1-2-0.in"}},
               [](std::string path) {
                   FileUtils::canonicalPath(path);
                   return path;
               });
}

TEST(FileUtilsTest, RecognisesTextAndPlainNames) {
    // Tab, CR, LF and bytes from 0x7f up count as text; NUL and other control bytes such as BEL do
    // not.
    EXPECT_TRUE(FileUtils::isText("tab\there\r\n\x7f\x80\xff"));
    EXPECT_FALSE(FileUtils::isText(std::string("nul\0", 4)));
    EXPECT_FALSE(FileUtils::isText("bell\a"));
    // Empty passes, while wildcards or a trailing separator of either kind fail.
    EXPECT_TRUE(FileUtils::isPlainFileName(""));
    EXPECT_TRUE(FileUtils::isPlainFileName("a.txt"));
    EXPECT_FALSE(FileUtils::isPlainFileName("*.txt"));
    EXPECT_FALSE(FileUtils::isPlainFileName("a?"));
    EXPECT_FALSE(FileUtils::isPlainFileName("dir/"));
    EXPECT_FALSE(FileUtils::isPlainFileName("dir\\"));
}

TEST(FileUtilsTest, MakesOnlyTheDirectoryPart) {
    TempDir dir;
    // Only "a/b" is made, because the last part is taken as a file name.
    EXPECT_TRUE(FileUtils::makeDirectories(dir.file("a/b/c.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a/b/c.txt")));
    EXPECT_TRUE(FileUtils::makeDirectories(dir.path() + "\\x\\y\\"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y")));
    // Empty and root paths need nothing made and succeed.
    EXPECT_TRUE(FileUtils::makeDirectories(""));
    EXPECT_TRUE(FileUtils::makeDirectories("/"));
    EXPECT_TRUE(FileUtils::makeDirectories("\\"));
    // A bare relative name has an empty directory part.
    std::string failed = "unchanged";
    // The second argument receives the directory that could not be made, here empty.
    EXPECT_FALSE(FileUtils::makeDirectories("file.txt", failed));
    EXPECT_EQ(failed, "");
}

TEST(FileUtilsTest, NamesTheDirectoryThatCouldNotBeMade) {
    TempDir dir;
    FaultyFileSystem fs;
    // The whole path: a temporary directory may hold "/b" itself ("/tmp/build-1").
    fs.fail(FileCall::MakeDirectory, EACCES, dir.file("a/b"));
    std::string failed;
    EXPECT_FALSE(FileUtils::makeDirectories(dir.file("a/b/c/"), failed));
    // The failing directory is reported as the full path, and its parent was already made.
    EXPECT_EQ(failed, dir.file("a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("a")));
}

TEST(FileUtilsTest, RemovesReadOnlyFilesOnlyWithForce) {
    TempDir dir;
    const std::string file = dir.write("ro.txt", "x");
    ::chmod(file.c_str(), 0444);
    // Without force, a read-only file is kept and false returned; with force it goes, and removing
    // it again fails.
    EXPECT_FALSE(FileUtils::removeFile(file, false));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(FileUtils::removeFile(file, true));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(FileUtils::removeFile(file, true));

    const std::string writable = dir.write("rw.txt", "x");
    EXPECT_TRUE(FileUtils::removeFile(writable, false));
}

TEST(FileUtilsTest, ForcedRemoveRetriesAfterMakingTheFileWritable) {
    TempDir dir;
    const std::string file = dir.write("stuck.txt", "x");
    ::chmod(file.c_str(), 0444);
    FaultyFileSystem fs;
    // Only the first remove fails; the forced path changes permissions once and tries again, two
    // removes in all.
    fs.fail(FileCall::Remove, EACCES, "stuck", 1);
    EXPECT_TRUE(FileUtils::removeFile(file, true));
    EXPECT_EQ(fs.count(FileCall::Remove), 2);
    EXPECT_EQ(fs.count(FileCall::ChangePermissions), 1);
}

TEST(FileUtilsTest, UnreadableFilesCountAsMissing) {
    TempDir dir;
    const std::string file = dir.write("held.txt", "x");
    FaultyFileSystem fs;
    // A file failing the readability check counts as absent: remove returns false and size is 0,
    // while the file stays.
    fs.fail(FileCall::CheckReadable, EACCES, "held.txt");
    EXPECT_FALSE(FileUtils::removeFile(file, true));
    EXPECT_EQ(FileUtils::getFileSize(file), 0u);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(FileUtilsTest, TempFileNamesFollowTheNamingRule) {
    TempDir dir;
    UlmaroTest::FakeClock clock(1528106707000LL);  // 2018-06-04 10:05:07 UTC
    // A name is directory, prefix, clock stamp, thread id, counter and extension; an empty prefix
    // gives "data" too.
    const std::string base =
        dir.path() + "/data-2018641057-" + std::to_string(Ulmaro::Platform::currentThreadId()) + "-";
    EXPECT_EQ(FileUtils::makeTempFileName(dir.path() + "\\", "data", ".in"), base + "0.in");
    dir.write(FileUtils::getFileName(base + "0.in"), "");
    // The counter moves past a name already taken on disk.
    EXPECT_EQ(FileUtils::makeTempFileName(dir.path(), "data", ".in"), base + "1.in");
    // A dangling link takes its name as well.
    std::filesystem::create_symlink(dir.file("nowhere"), base + "1.in");
    EXPECT_EQ(FileUtils::makeTempFileName(dir.path(), "", ".in"), base + "2.in");

    // With every argument empty, the directory is /tmp and the extension .temp.
    const std::string defaults = FileUtils::makeTempFileName("", "", "");
    EXPECT_EQ(defaults.rfind("/tmp/data-2018641057-", 0), 0u) << defaults;
    EXPECT_EQ(defaults.substr(defaults.size() - 5), ".temp");
}

TEST(FileUtilsTest, TempFileNamesStayUniqueAcrossThreads) {
    TempDir dir;
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::thread> threads;
    // 8 threads times 25 names gives 200, all of which must be distinct.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const std::string name = FileUtils::makeTempFileName(dir.path(), "data", ".in");
                // Each thread creates its file before asking for the next name.
                dir.write(FileUtils::getFileName(name), "");
                std::lock_guard<std::mutex> guard(mutex);
                names.insert(name);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(names.size(), 200u);
}

TEST(FileUtilsTest, SizesAndTimesFallBackToZero) {
    TempDir dir;
    const std::string file = dir.write("f.txt", "12345");
    EXPECT_EQ(FileUtils::getFileSize(file), 5u);
    // A missing file has size 0 and a last write time at the epoch start.
    EXPECT_EQ(FileUtils::getFileSize(dir.file("missing")), 0u);
    const Ulmaro::DateTimeFields epoch = FileUtils::getLastWriteTime(dir.file("missing"));
    EXPECT_EQ(epoch.year, 1970);
    EXPECT_EQ(epoch.second, 0);
    EXPECT_GT(FileUtils::getFreeSpace(dir.path()), 0u);
    // Free space is positive for an existing directory and 0 for a missing path.
    EXPECT_EQ(FileUtils::getFreeSpace(dir.file("missing")), 0u);
}

}  // namespace
