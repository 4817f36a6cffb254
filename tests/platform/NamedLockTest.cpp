/*
 * Checks named locks: how a lock name maps to a file name, and how the lock behaves when acquired
 * and released. Each test runs with a TempLockDir, which restores the ULMARO_LOCK_DIR variable
 * when it goes out of scope. The lock file name escapes every byte that could leave the lock
 * directory or collide with another name. Holding a lock writes the holder's process id into that
 * file.
 */
#include "platform/NamedLock.h"

#include <dirent.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempLockDir.h"

namespace {

using Ulmaro::Platform::lockFileName;
using Ulmaro::Platform::NamedLock;

struct FileNameCase {
    std::string name;
    std::string fileName;
};

TEST(LockFileNameTest, MakesOneSafeFileNamePerLockName) {
    // "/", "\", "%", control bytes and NUL become %XX. A lone dot, a trailing dot and the second
    // dot of any pair are escaped too, so no "." or ".." name and no ".." sequence survives. Every
    // other byte passes unchanged, and ".lock" is appended.
    const std::vector<FileNameCase> cases = {
        {"UlmaroServerService", "UlmaroServerService.lock"},
        {"EventLog", "EventLog.lock"},
        {"a/b", "a%2Fb.lock"},
        {"a\\b", "a%5Cb.lock"},
        {"..", ".%2E.lock"},
        {".", "%2E.lock"},
        {"a.", "a%2E.lock"},
        {"a..b", "a.%2Eb.lock"},
        {"../etc/passwd", ".%2E%2Fetc%2Fpasswd.lock"},
        {"server.log", "server.log.lock"},
        {"50%", "50%25.lock"},
        {"x\ny", "x%0Ay.lock"},
        {std::string("a\0b", 3), "a%00b.lock"},
        {"caf\xE9", "caf\xE9.lock"},
    };
    for (const FileNameCase& c : cases) {
        EXPECT_EQ(lockFileName(c.name), c.fileName) << c.name;
    }
}

TEST(LockFileNameTest, ShortensLongNamesKeepingThemApart) {
    // The three 300-byte names need shortening. The first two differ only in their last byte, and
    // the third is all dots, which would all be escaped.
    const std::string longName(300, 'x');
    const std::string other = longName + "y";
    const std::string dots(300, '.');
    for (const std::string& name : {longName, other, dots}) {
        const std::string file = lockFileName(name);
        EXPECT_LE(file.size(), 210u);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find(".."), std::string::npos) << file;
    }
    // The shortened names must still differ, so the part after the kept prefix must depend on the
    // whole name.
    EXPECT_NE(lockFileName(longName), lockFileName(other));
    // The first 150 characters of the name are kept as they are.
    EXPECT_EQ(lockFileName(longName).substr(0, 150), std::string(150, 'x'));
}

TEST(NamedLockTest, SecondHolderInTheSameProcessFailsUntilRelease) {
    UlmaroTest::TempLockDir lockDir;
    NamedLock first;
    NamedLock second;
    ASSERT_TRUE(first.tryAcquire("Job"));
    EXPECT_TRUE(first.isHeld());
    // The second lock object is refused even within the same process, so the name is held per
    // object and not per process.
    EXPECT_FALSE(second.tryAcquire("Job"));
    EXPECT_FALSE(second.isHeld());
    // A refused attempt leaves the object free to take another name.
    EXPECT_TRUE(second.tryAcquire("OtherJob"));
    EXPECT_FALSE(first.tryAcquire("Another")) << "one lock object holds one name";
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(first.release()) << "releasing a free lock is harmless";
    NamedLock third;
    EXPECT_TRUE(third.tryAcquire("Job"));
}

TEST(NamedLockTest, DestructorFreesTheName) {
    UlmaroTest::TempLockDir lockDir;
    {
        NamedLock held;
        ASSERT_TRUE(held.tryAcquire("Job"));
    }
    NamedLock again;
    // The destructor released the name, so a new object can take it.
    EXPECT_TRUE(again.tryAcquire("Job"));
}

TEST(NamedLockTest, EmptyNameIsRefused) {
    UlmaroTest::TempLockDir lockDir;
    NamedLock lock;
    EXPECT_FALSE(lock.tryAcquire(""));
}

TEST(NamedLockTest, CreatesTheMissingLockDirectoryForTheOwnerOnly) {
    UlmaroTest::TempLockDir lockDir;  // restores the variable
    // Two levels below the temporary directory, neither of which exists yet, so tryAcquire has to
    // create the whole path.
    const std::string directory = lockDir.path() + "/run/ulmaro";
    ::setenv("ULMARO_LOCK_DIR", directory.c_str(), 1);
    NamedLock lock;
    // The name contains "/" and "..", but the lock file must still stay inside the lock directory.
    EXPECT_TRUE(lock.tryAcquire("a/../b"));
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // "a/../b" escaped by the rules above: "/" becomes %2F and the second dot of ".." becomes %2E.
    ASSERT_EQ(::stat((directory + "/a%2F.%2E%2Fb.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(NamedLockTest, LockDirectoryDefaultsToRunUlmaro) {
    UlmaroTest::TempLockDir lockDir;  // restores the variable
    ::unsetenv("ULMARO_LOCK_DIR");
    EXPECT_EQ(Ulmaro::Platform::lockDirectory(), "/run/ulmaro");
    ::setenv("ULMARO_LOCK_DIR", "/tmp/locks/", 1);
    // A trailing slash in the variable is dropped.
    EXPECT_EQ(Ulmaro::Platform::lockDirectory(), "/tmp/locks");
}

// Whoever finds a name taken can say by whom: the holder's process id,
// while it holds it and after (the file is never deleted); 0 where none
// wrote one.
TEST(NamedLockTest, TheHolderOfANameIsKnownByItsProcessId) {
    UlmaroTest::TempLockDir lockDir;
    // No lock has been taken yet, so there is no holder and the call returns 0.
    EXPECT_EQ(Ulmaro::Platform::lockHolder("UlmaroServerService"), 0);
    {
        NamedLock lock;
        ASSERT_TRUE(lock.tryAcquire("UlmaroServerService"));
        EXPECT_EQ(Ulmaro::Platform::lockHolder("UlmaroServerService"), ::getpid());
        NamedLock second;
        EXPECT_FALSE(second.tryAcquire("UlmaroServerService"));
        EXPECT_EQ(Ulmaro::Platform::lockHolder("UlmaroServerService"), ::getpid()) << "a failed attempt writes nothing";
    }
    // A file some other program wrote names no process.
    const std::string other = lockDir.path() + "/" + lockFileName("other");
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file holds text that is not a process id, so lockHolder must return 0 for it rather than
    // fail.
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    EXPECT_EQ(Ulmaro::Platform::lockHolder("other"), 0);
}

// A program started while the lock is held must not inherit it.
TEST(NamedLockTest, LockFileIsClosedOnExec) {
    UlmaroTest::TempLockDir lockDir;
    NamedLock lock;
    ASSERT_TRUE(lock.tryAcquire("UlmaroServerService"));
    const std::string target = lockDir.path() + "/UlmaroServerService.lock";
    int found = 0;
    // Each entry in /proc/self/fd is a link to what that descriptor refers to. Only entries that
    // point at the lock file are counted.
    DIR* fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = ::readdir(fds)) {
        char link[4096];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not add a terminating NUL, so the target is built from the returned length
        // alone.
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length <= 0 || std::string(link, static_cast<size_t>(length)) != target) continue;
        ++found;
        EXPECT_TRUE(::fcntl(std::stoi(entry->d_name), F_GETFD) & FD_CLOEXEC);
    }
    ::closedir(fds);
    // Exactly one descriptor refers to the lock file, and the loop above checked that it is closed
    // on exec.
    EXPECT_EQ(found, 1);
}

}  // namespace
