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
    SyncFileSystem,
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
    CheckWritable,
};

// Wraps the file system in use and installs itself for its lifetime. Rules
// make chosen calls fail or run an action first; every other call passes
// through. A rule's path part matches when it occurs in the call's path (for
// descriptor calls the path the descriptor was opened with, or for one
// opened before this object, the path the system gives it; for a call in an
// open directory the directory's path, "/" and the name; for a rename either
// name); an empty part matches every call of that kind.
//
// As a power-loss double (trackDurability), it keeps, like a disk cache,
// what no sync has made durable yet: data written to a file stays only up
// to the size of its last sync (or a sync of the whole file system), and a
// create, rename or unlink stays only once its directory was synced after
// it. losePower puts the disk back to what was durable. Files are taken to
// be written by appending; a rename that replaced a file does not bring
// that file back.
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
    // Sees every call before it is made (done false) and, for renames and
    // syncs, once it is made (done true), with its paths; outside the
    // wrapper's lock, on the calling thread. Before the call it may return
    // an error for the call to fail with (0: none). For tests that follow
    // the order of calls. One watcher; set it before the calls start.
    using Watcher = std::function<int(FileCall call, const std::vector<std::string>& paths, bool done)>;
    void watch(Watcher watcher);
    // freeSpace of a path containing pathPart answers bytes (the last such
    // setting wins) instead of asking the file system.
    void setFreeSpace(uint64_t bytes, const std::string& pathPart = "");
    // Drops every rule.
    void clear();
    // Calls of that kind seen so far whose path contains pathPart.
    int count(FileCall call, const std::string& pathPart = "") const;
    // Calls of every kind seen so far.
    int calls() const;

    // From now on, keeps track of what is durable; syncs then only note
    // what they make durable and put nothing on the disk themselves.
    void trackDurability();
    // The power goes at the next call after `calls` more: that call and
    // every later one fail with EIO and change nothing.
    void cutPowerAfter(int calls);
    bool powerIsOff() const;
    // After the callers are done: forgets every create, rename, unlink and
    // write that no sync made durable, on the disk, newest first.
    void losePower();

    int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) override;
    int close(int fd) override;
    int read(int fd, void* buffer, size_t count, size_t& got) override;
    int write(int fd, const void* buffer, size_t count, size_t& written) override;
    int seek(int fd, int64_t offset, Ulmaro::Platform::Whence whence, int64_t& position) override;
    int truncate(int fd, uint64_t size) override;
    int sync(int fd) override;
    int syncFileSystem(int fd) override;
    int status(int fd, Ulmaro::Platform::FileStatus& status) override;
    int lock(int fd) override;
    int unlock(int fd) override;
    int setPermissions(int fd, uint32_t permissions) override;
    int setTimes(int fd, const Ulmaro::Platform::FileTime& accessed,
                 const Ulmaro::Platform::FileTime& modified) override;
    int openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions, int& fd) override;
    int renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) override;
    int removeAt(int directoryFd, const std::string& name) override;
    int pathStatus(const std::string& path, bool followLinks, Ulmaro::Platform::FileStatus& status) override;
    int checkReadable(const std::string& path) override;
    int checkWritable(const std::string& path) override;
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

    // A change of names that no sync of its directory has made durable yet.
    struct NameChange {
        enum Kind { Create, Rename, Remove } kind;
        std::string directory;
        std::string path;
        // Rename: the old name. Remove: the durable content, to put back.
        std::string from;
        std::string content;
    };

    // Records the call and applies the rules: the error to return, or 0 to pass through.
    int check(FileCall call, const std::vector<std::string>& paths);
    int checkDescriptor(FileCall call, int fd);
    std::string pathOf(int fd);
    std::string pathIn(int directoryFd, const std::string& name);
    int openPath(const std::string& path, uint32_t flags, int& fd, const std::function<int()>& inner);
    int renamePaths(const std::string& from, const std::string& to, const std::function<int()>& inner);
    int removePath(const std::string& path, const std::function<int()>& inner);
    int syncDescriptor(FileCall call, int fd);
    void afterCall(FileCall call, const std::vector<std::string>& paths);
    // Under mutex_: notes a name change while durability is tracked.
    void noteChange(NameChange change);

    Ulmaro::Platform::FileSystem& inner_;
    Ulmaro::Platform::FileSystem* const previous_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<Seen> seen_;
    std::map<int, std::string> descriptors_;
    Watcher watcher_;
    // Path part to the free space answered.
    std::vector<std::pair<std::string, uint64_t>> freeSpace_;
    // The power-loss double's state (under mutex_): the calls before the
    // power goes (-1: never), the name changes not yet durable in call
    // order, and for each file written meanwhile the size its last sync
    // made durable.
    bool tracking_ = false;
    bool powerOff_ = false;
    int callsBeforeCut_ = -1;
    std::vector<NameChange> changes_;
    std::map<std::string, uint64_t> durableSizes_;
};

}  // namespace UlmaroTest
