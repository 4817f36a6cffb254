#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace UlmaroTest {

// A file system held in memory, for code handed one instead of the
// process's (never installed): a tree of directories and regular files
// under "/", with the calls' Linux errors (ENOENT, EEXIST, ENOTDIR,
// EISDIR, ENOTEMPTY, EBADF, ENOSPC). Relative paths start at "/". A file
// removed or replaced while open stays readable through its descriptor.
// Syncs succeed and are counted; times are a count of changes, so that
// every change gives a new modification time. Its descriptors are numbers
// no real descriptor takes, so a descriptor closed through the wrong file
// system fails instead of closing another file. No links.
//
// Safe from any thread (one lock for all).
class MemoryFileSystem : public Ulmaro::Platform::FileSystem {
public:
    // Bytes the volume holds; a write beyond fails with ENOSPC.
    explicit MemoryFileSystem(uint64_t capacity = uint64_t{1} << 30);
    ~MemoryFileSystem() override;
    MemoryFileSystem(const MemoryFileSystem&) = delete;
    MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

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

    // Test conveniences, outside the interface.
    // Makes the directory and those above it.
    void makeDirectories(const std::string& path);
    // The content of a regular file; false when there is none at the path.
    bool readFile(const std::string& path, std::string& content);
    // Creates or replaces a regular file; false when it cannot be written.
    bool writeFile(const std::string& path, const std::string& content);
    // The names of a directory's entries, "." and ".." left out.
    std::vector<std::string> namesIn(const std::string& path);
    // Descriptors open now, and syncs made so far.
    size_t openDescriptors();
    uint64_t syncs();

private:
    struct Node;
    struct Open;
    // Where a path leads: the directory that holds its last name, and that name.
    struct Place {
        std::shared_ptr<Node> parent;
        std::string name;
    };

    int resolveParent(const std::shared_ptr<Node>& start, const std::string& path, Place& place);
    std::shared_ptr<Node> find(const Place& place) const;
    std::shared_ptr<Node> startOf(int directoryFd, int& error);
    Open* descriptor(int fd);
    // A new file or directory at place, its parent's time touched.
    std::shared_ptr<Node> makeNode(const Place& place, Ulmaro::Platform::FileType type, uint32_t permissions);
    int openIn(const std::shared_ptr<Node>& start, const std::string& path, uint32_t flags, uint32_t permissions,
               int& fd);
    int renameIn(const std::shared_ptr<Node>& fromStart, const std::string& from,
                 const std::shared_ptr<Node>& toStart, const std::string& to, bool replace);
    int removeIn(const std::shared_ptr<Node>& start, const std::string& path);
    void touch(Node& node);
    void fillStatus(const Node& node, Ulmaro::Platform::FileStatus& status) const;
    uint64_t usedBytes() const;

    const uint64_t capacity_;
    std::mutex mutex_;  // guards everything below
    std::shared_ptr<Node> root_;
    std::map<int, std::unique_ptr<Open>> open_;
    int nextDescriptor_;
    uint64_t nextInode_ = 1;
    int64_t changes_ = 0;
    uint64_t syncs_ = 0;
};

}  // namespace UlmaroTest
