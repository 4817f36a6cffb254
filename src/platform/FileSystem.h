#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Ulmaro::Platform {

// Flags of FileSystem::open. Every descriptor is opened close-on-exec.
constexpr uint32_t kOpenRead = 0x001;
constexpr uint32_t kOpenWrite = 0x002;
constexpr uint32_t kOpenCreate = 0x004;
// With kOpenCreate: fails with EEXIST when the name is taken.
constexpr uint32_t kOpenExclusive = 0x008;
constexpr uint32_t kOpenTruncate = 0x010;
constexpr uint32_t kOpenAppend = 0x020;
constexpr uint32_t kOpenNonBlocking = 0x040;
// A symbolic link as the last component fails with ELOOP.
constexpr uint32_t kOpenNoFollow = 0x080;
// Only a directory opens (read-only), for syncing it.
constexpr uint32_t kOpenDirectory = 0x100;

enum class Whence { Begin, Current, End };

enum class FileType { Regular, Directory, SymbolicLink, Other };

struct FileTime {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
};

struct FileStatus {
    FileType type = FileType::Other;
    uint64_t size = 0;
    // Permission bits of the mode (07777).
    uint32_t permissions = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    FileTime accessed;
    FileTime modified;
    // The birth time where the file system keeps one, else the modification time.
    FileTime created;

    bool isSameFile(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

struct DirectoryItem {
    std::string name;
    bool isDirectory = false;
};

// An entry met by FileSystem::scanDirectory, as it is (a link is a link).
struct ScannedEntry {
    std::string name;
    FileType type = FileType::Other;
    FileTime modified;
};

// The file-system calls of the program go through this interface (the named
// locks of NamedLock aside), so that tests can wrap it and make a chosen call
// fail. Each call returns 0 or the
// errno value of its failure; paths take "/" and "\" alike as separators.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Descriptors.
    virtual int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) = 0;
    virtual int close(int fd) = 0;
    // A short count only at the end of the file.
    virtual int read(int fd, void* buffer, size_t count, size_t& got) = 0;
    // Writes everything or fails; written tells how much went out before a failure.
    virtual int write(int fd, const void* buffer, size_t count, size_t& written) = 0;
    virtual int seek(int fd, int64_t offset, Whence whence, int64_t& position) = 0;
    virtual int truncate(int fd, uint64_t size) = 0;
    virtual int sync(int fd) = 0;
    // Writes back everything of the file system that holds fd: data, names
    // and the journal (syncfs). A write-back error of any file there is
    // reported once through fd: to the first syncfs after it, not again.
    virtual int syncFileSystem(int fd) = 0;
    virtual int status(int fd, FileStatus& status) = 0;
    // An exclusive flock without waiting: EWOULDBLOCK while another open file holds it.
    virtual int lock(int fd) = 0;
    virtual int unlock(int fd) = 0;
    virtual int setPermissions(int fd, uint32_t permissions) = 0;
    virtual int setTimes(int fd, const FileTime& accessed, const FileTime& modified) = 0;

    // Names in an open directory (kOpenDirectory), so that they land in the
    // very directory that is synced.
    virtual int openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions, int& fd) = 0;
    // Without replace an existing target fails with EEXIST, atomically.
    virtual int renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) = 0;
    virtual int removeAt(int directoryFd, const std::string& name) = 0;

    // Paths.
    virtual int pathStatus(const std::string& path, bool followLinks, FileStatus& status) = 0;
    // Whether the process may read the file, asked without opening it (no
    // descriptor needed): 0, EACCES or EPERM when it may not, or the error
    // that kept the system from telling.
    virtual int checkReadable(const std::string& path) = 0;
    // The same for writing (a directory: making names in it).
    virtual int checkWritable(const std::string& path) = 0;
    // Without replace an existing target fails with EEXIST, atomically.
    virtual int rename(const std::string& from, const std::string& to, bool replace) = 0;
    // Removes a name that is not a directory.
    virtual int remove(const std::string& path) = 0;
    virtual int makeDirectory(const std::string& path, uint32_t permissions) = 0;
    virtual int removeDirectory(const std::string& path) = 0;
    virtual int changePermissions(const std::string& path, uint32_t permissions) = 0;
    // Every entry, "." and ".." included, sorted by name (byte order).
    virtual int listDirectory(const std::string& path, std::vector<DirectoryItem>& items) = 0;
    // Bytes free to an unprivileged user on the volume of the path.
    virtual int freeSpace(const std::string& path, uint64_t& bytes) = 0;
    virtual int currentDirectory(std::string& path) = 0;
    // Looks at each entry of a directory whose name is wanted, in no order,
    // without holding the listing: a directory of a million files costs the
    // memory of one. "." and ".." are never offered; an entry gone before it
    // was looked at is skipped. visit returns false to stop. 0, or the error
    // of opening or reading the directory. This default works through
    // listDirectory and pathStatus.
    virtual int scanDirectory(const std::string& path, const std::function<bool(const std::string&)>& wanted,
                              const std::function<bool(const ScannedEntry&)>& visit);
};

// The operating system's file system.
class PosixFileSystem : public FileSystem {
public:
    int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) override;
    int close(int fd) override;
    int read(int fd, void* buffer, size_t count, size_t& got) override;
    int write(int fd, const void* buffer, size_t count, size_t& written) override;
    int seek(int fd, int64_t offset, Whence whence, int64_t& position) override;
    int truncate(int fd, uint64_t size) override;
    int sync(int fd) override;
    int syncFileSystem(int fd) override;
    int status(int fd, FileStatus& status) override;
    int lock(int fd) override;
    int unlock(int fd) override;
    int setPermissions(int fd, uint32_t permissions) override;
    int setTimes(int fd, const FileTime& accessed, const FileTime& modified) override;
    int openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions, int& fd) override;
    int renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) override;
    int removeAt(int directoryFd, const std::string& name) override;
    int pathStatus(const std::string& path, bool followLinks, FileStatus& status) override;
    int checkReadable(const std::string& path) override;
    int checkWritable(const std::string& path) override;
    int rename(const std::string& from, const std::string& to, bool replace) override;
    int remove(const std::string& path) override;
    int makeDirectory(const std::string& path, uint32_t permissions) override;
    int removeDirectory(const std::string& path) override;
    int changePermissions(const std::string& path, uint32_t permissions) override;
    int listDirectory(const std::string& path, std::vector<DirectoryItem>& items) override;
    int freeSpace(const std::string& path, uint64_t& bytes) override;
    int currentDirectory(std::string& path) override;
    int scanDirectory(const std::string& path, const std::function<bool(const std::string&)>& wanted,
                      const std::function<bool(const ScannedEntry&)>& visit) override;
};

// The file system in use: the operating system's unless a test installed
// another one.
FileSystem& currentFileSystem();
// Installs a file system (tests); nullptr restores the operating system's.
// Returns the one installed before (nullptr: the operating system's). The
// caller keeps ownership and must restore before it goes away.
FileSystem* installFileSystem(FileSystem* replacement);

// Reads a whole file through the file system given (the current one
// without). 0 or the error.
int readWholeFile(FileSystem& fs, const std::string& path, std::string& content);
int readWholeFile(const std::string& path, std::string& content);

// An owned descriptor, closed through the file system that opened it (the
// current one when none is given).
class UniqueDescriptor {
public:
    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int fd) : fd_(fd) {}
    UniqueDescriptor(int fd, FileSystem& fileSystem) : fd_(fd), fileSystem_(&fileSystem) {}
    ~UniqueDescriptor() { reset(); }
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : fileSystem_(other.fileSystem_) { fd_ = other.release(); }
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor; 0 or the error of the close.
    int reset();

private:
    int fd_ = -1;
    FileSystem* fileSystem_ = nullptr;
};

}  // namespace Ulmaro::Platform
