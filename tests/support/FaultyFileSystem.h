#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"

namespace UlmaroTest {

enum class FileCall {
    Open,
    Close,
    Read,
    Write,
    Seek,
    Truncate,
    Sync,
    Status,
    Lock,
    Unlock,
    SetPermissions,
    SetTimes,
    PathStatus,
    Rename,
    Remove,
    MakeDirectory,
    RemoveDirectory,
    ChangePermissions,
    ListDirectory,
    FreeSpace,
    CurrentDirectory,
    CheckReadable,
};

// Wraps the file system in use and installs itself for its lifetime. Rules
// make chosen calls fail or run an action first; every other call passes
// through. A rule's path part matches when it occurs in the call's path (for
// descriptor calls the path the descriptor was opened with; for a rename
// either name); an empty part matches every call of that kind.
class FaultyFileSystem : public Ulmaro::Platform::FileSystem {
public:
    static constexpr int kForever = -1;

    FaultyFileSystem();
    ~FaultyFileSystem() override;
    FaultyFileSystem(const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

    // Matching calls fail with error: the first `skip` of them pass, then
    // `times` of them fail (kForever: all).
    void fail(FileCall call, int error, const std::string& pathPart = "", int times = kForever, int skip = 0);
    // Runs action before the next `times` matching calls (outside the wrapper's lock).
    void before(FileCall call, const std::string& pathPart, std::function<void()> action, int times = 1);
    // freeSpace of a path containing pathPart answers bytes (the last such
    // setting wins) instead of asking the file system.
    void setFreeSpace(uint64_t bytes, const std::string& pathPart = "");
    // Drops every rule.
    void clear();
    // Calls of that kind seen so far whose path contains pathPart.
    int count(FileCall call, const std::string& pathPart = "") const;

    int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) override;
    int close(int fd) override;
    int read(int fd, void* buffer, size_t count, size_t& got) override;
    int write(int fd, const void* buffer, size_t count, size_t& written) override;
    int seek(int fd, int64_t offset, Ulmaro::Platform::Whence whence, int64_t& position) override;
    int truncate(int fd, uint64_t size) override;
    int sync(int fd) override;
    int status(int fd, Ulmaro::Platform::FileStatus& status) override;
    int lock(int fd) override;
    int unlock(int fd) override;
    int setPermissions(int fd, uint32_t permissions) override;
    int setTimes(int fd, const Ulmaro::Platform::FileTime& accessed,
                 const Ulmaro::Platform::FileTime& modified) override;
    int pathStatus(const std::string& path, bool followLinks, Ulmaro::Platform::FileStatus& status) override;
    int checkReadable(const std::string& path) override;
    int rename(const std::string& from, const std::string& to, bool replace) override;
    int remove(const std::string& path) override;
    int makeDirectory(const std::string& path, uint32_t permissions) override;
    int removeDirectory(const std::string& path) override;
    int changePermissions(const std::string& path, uint32_t permissions) override;
    int listDirectory(const std::string& path, std::vector<Ulmaro::Platform::DirectoryItem>& items) override;
    int freeSpace(const std::string& path, uint64_t& bytes) override;
    int currentDirectory(std::string& path) override;

private:
    struct Rule {
        FileCall call;
        std::string pathPart;
        int error = 0;
        int skip = 0;
        int times = 0;
        std::function<void()> action;
    };
    struct Seen {
        FileCall call;
        std::vector<std::string> paths;
    };

    // Records the call and applies the rules: the error to return, or 0 to pass through.
    int check(FileCall call, const std::vector<std::string>& paths);
    int checkDescriptor(FileCall call, int fd);

    Ulmaro::Platform::FileSystem& inner_;
    Ulmaro::Platform::FileSystem* const previous_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<Seen> seen_;
    std::map<int, std::string> descriptors_;
    // Path part to the free space answered.
    std::vector<std::pair<std::string, uint64_t>> freeSpace_;
};

}  // namespace UlmaroTest
