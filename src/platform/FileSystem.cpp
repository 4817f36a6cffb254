/*
 * Implements the FileSystem interface on Linux system calls, together with the helpers around it.
 * Every path given passes systemPath before it reaches the kernel, and opens, reads, writes and
 * locks retry on EINTR. currentFileSystem returns the PosixFileSystem unless a test installed a
 * replacement. readWholeFile and UniqueDescriptor work through whichever file system they are
 * given, so a replacement sees their calls too.
 */
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/ReplaceableService.h"

namespace Ulmaro::Platform {

namespace {

// A failing call that left errno at 0 still returns EIO, so a caller never takes the failure for
// success.
int lastError() { return errno != 0 ? errno : EIO; }

// "\" reaches no system call: it is the program's other way of writing "/".
std::string systemPath(const std::string& path) {
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

int openFlags(uint32_t flags) {
    int result = O_CLOEXEC;
    // kOpenDirectory overrides every other flag: the directory opens read-only and is never
    // created or truncated.
    if ((flags & kOpenDirectory) != 0) return result | O_RDONLY | O_DIRECTORY;
    const bool read = (flags & kOpenRead) != 0;
    const bool write = (flags & kOpenWrite) != 0;
    result |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if ((flags & kOpenCreate) != 0) result |= O_CREAT;
    if ((flags & kOpenExclusive) != 0) result |= O_EXCL;
    if ((flags & kOpenTruncate) != 0) result |= O_TRUNC;
    if ((flags & kOpenAppend) != 0) result |= O_APPEND;
    if ((flags & kOpenNonBlocking) != 0) result |= O_NONBLOCK;
    if ((flags & kOpenNoFollow) != 0) result |= O_NOFOLLOW;
    return result;
}

FileTime toFileTime(const statx_timestamp& t) { return FileTime{t.tv_sec, static_cast<int32_t>(t.tv_nsec)}; }

void fillStatus(const struct statx& s, FileStatus& status) {
    const mode_t mode = s.stx_mode;
    status.type = S_ISREG(mode)   ? FileType::Regular
                  : S_ISDIR(mode) ? FileType::Directory
                  : S_ISLNK(mode) ? FileType::SymbolicLink
                                  : FileType::Other;
    status.size = s.stx_size;
    status.permissions = mode & 07777;
    // Puts the major number in the high 32 bits and the minor in the low ones, so that device and
    // inode together name one file for isSameFile.
    status.device = (static_cast<uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
    status.inode = s.stx_ino;
    status.accessed = toFileTime(s.stx_atime);
    status.modified = toFileTime(s.stx_mtime);
    status.created = (s.stx_mask & STATX_BTIME) != 0 ? toFileTime(s.stx_btime) : status.modified;
}

int statusAt(int directoryFd, const char* path, int flags, FileStatus& status) {
    struct statx s {};
    // Asks for the basic fields and the birth time; stx_mask then tells whether the birth time
    // came back.
    if (::statx(directoryFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &s) != 0) return lastError();
    fillStatus(s, status);
    return 0;
}

// Hands each entry of the directory, "." and ".." included, with the
// directory's descriptor to take, until it returns false. 0, or the error of
// opening or reading the directory.
int readEntries(const std::string& path, const std::function<bool(int, const dirent&)>& take) {
    // The directory is opened by descriptor first so that take can look up names relative to it;
    // after fdopendir the stream owns fd, and closedir closes it.
    const int fd = ::open(systemPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        // fdopendir failed, so fd is still this function's to close.
        const int error = lastError();
        ::close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno before each call
        // tells them apart, 0 meaning the end.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        // A stop asked for by take is no error, so error stays 0.
        if (!take(fd, *entry)) break;
    }
    ::closedir(directory);
    return error;
}

bool isDirectoryEntry(int directoryFd, const dirent& entry) {
    // d_type is DT_UNKNOWN where the file system does not fill it in. Those entries and links take
    // one fstatat, which follows links, so a dangling link counts as no directory.
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
    // A link counts as what it points to, as the listing of the original system did.
    struct stat s {};
    return ::fstatat(directoryFd, entry.d_name, &s, 0) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace

int readWholeFile(const std::string& path, std::string& content) {
    return readWholeFile(currentFileSystem(), path, content);
}

int readWholeFile(FileSystem& fs, const std::string& path, std::string& content) {
    int fd = -1;
    int error = fs.open(path, kOpenRead, 0, fd);
    if (error != 0) return error;
    // Closes fd through the same fs on every return below.
    UniqueDescriptor handle(fd, fs);
    // On a read error, content keeps what was read so far.
    content.clear();
    char buffer[4096];
    for (;;) {
        size_t got = 0;
        error = fs.read(handle.get(), buffer, sizeof buffer, got);
        if (error != 0) return error;
        content.append(buffer, got);
        // read is short only at the end of the file; a file of exactly 8192 bytes takes a third
        // read that returns 0.
        if (got < sizeof buffer) return 0;
    }
}

int PosixFileSystem::open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) {
    return openAt(AT_FDCWD, path, flags, permissions, fd);
}

int PosixFileSystem::openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions,
                            int& fd) {
    const std::string path = systemPath(name);
    // Only EINTR is retried; any other failure leaves fd negative and returns its error.
    for (;;) {
        fd = ::openat(directoryFd, path.c_str(), openFlags(flags), static_cast<mode_t>(permissions));
        if (fd >= 0) return 0;
        if (errno != EINTR) return lastError();
    }
}

int PosixFileSystem::close(int fd) {
    // Linux frees the descriptor even when close reports EINTR.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return lastError();
}

// Loops until count bytes arrive or the file ends; got holds what arrived, also when an error
// returns.
int PosixFileSystem::read(int fd, void* buffer, size_t count, size_t& got) {
    got = 0;
    char* out = static_cast<char*>(buffer);
    while (got < count) {
        const ssize_t n = ::read(fd, out + got, count - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return lastError();
        }
    }
    return 0;
}

int PosixFileSystem::write(int fd, const void* buffer, size_t count, size_t& written) {
    written = 0;
    const char* in = static_cast<const char*>(buffer);
    while (written < count) {
        const ssize_t n = ::write(fd, in + written, count - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0) {
            // A write of zero bytes would make the loop spin forever, so it ends as EIO.
            return EIO;
        } else if (errno != EINTR) {
            return lastError();
        }
    }
    return 0;
}

int PosixFileSystem::seek(int fd, int64_t offset, Whence whence, int64_t& position) {
    const int origin = whence == Whence::Begin ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), origin);
    if (result < 0) return lastError();
    position = result;
    return 0;
}

int PosixFileSystem::truncate(int fd, uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : lastError();
}

int PosixFileSystem::sync(int fd) { return ::fsync(fd) == 0 ? 0 : lastError(); }

int PosixFileSystem::syncFileSystem(int fd) { return ::syncfs(fd) == 0 ? 0 : lastError(); }

// An empty path with AT_EMPTY_PATH makes statx describe fd itself, whatever kind of file it is.
int PosixFileSystem::status(int fd, FileStatus& status) { return statusAt(fd, "", AT_EMPTY_PATH, status); }

int PosixFileSystem::lock(int fd) {
    for (;;) {
        // LOCK_NB returns at once when another open file holds the lock; only EINTR is retried.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return lastError();
    }
}

int PosixFileSystem::unlock(int fd) { return ::flock(fd, LOCK_UN) == 0 ? 0 : lastError(); }

int PosixFileSystem::setPermissions(int fd, uint32_t permissions) {
    // Bits above 07777, such as the file type, are dropped before fchmod.
    return ::fchmod(fd, static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : lastError();
}

int PosixFileSystem::setTimes(int fd, const FileTime& accessed, const FileTime& modified) {
    const timespec times[2] = {{static_cast<time_t>(accessed.seconds), accessed.nanoseconds},
                               {static_cast<time_t>(modified.seconds), modified.nanoseconds}};
    return ::futimens(fd, times) == 0 ? 0 : lastError();
}

int PosixFileSystem::pathStatus(const std::string& path, bool followLinks, FileStatus& status) {
    // Without followLinks, a symbolic link is described itself and not its target.
    return statusAt(AT_FDCWD, systemPath(path).c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, status);
}

int PosixFileSystem::checkReadable(const std::string& path) {
    // AT_EACCESS checks with the effective user and group, the ones that open would use.
    return ::faccessat(AT_FDCWD, systemPath(path).c_str(), R_OK, AT_EACCESS) == 0 ? 0 : lastError();
}

int PosixFileSystem::checkWritable(const std::string& path) {
    return ::faccessat(AT_FDCWD, systemPath(path).c_str(), W_OK, AT_EACCESS) == 0 ? 0 : lastError();
}

int PosixFileSystem::rename(const std::string& from, const std::string& to, bool replace) {
    return renameAt(AT_FDCWD, from, to, replace);
}

int PosixFileSystem::renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) {
    const std::string source = systemPath(from);
    const std::string target = systemPath(to);
    // With replace, renameat takes the place of an existing target.
    if (replace) return ::renameat(directoryFd, source.c_str(), directoryFd, target.c_str()) == 0 ? 0 : lastError();
    if (::renameat2(directoryFd, source.c_str(), directoryFd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the file system lacks RENAME_NOREPLACE; any other error, EEXIST among
    // them, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // File systems without RENAME_NOREPLACE: link fails just as atomically on a taken name.
    if (::linkat(directoryFd, source.c_str(), directoryFd, target.c_str(), 0) != 0) return lastError();
    // Both names now lead to the file. If the source cannot be dropped, the new name is removed
    // again, so the file keeps only its old name and the unlink error returns.
    if (::unlinkat(directoryFd, source.c_str(), 0) == 0) return 0;
    const int error = lastError();
    ::unlinkat(directoryFd, target.c_str(), 0);
    return error;
}

int PosixFileSystem::remove(const std::string& path) { return removeAt(AT_FDCWD, path); }

int PosixFileSystem::removeAt(int directoryFd, const std::string& name) {
    return ::unlinkat(directoryFd, systemPath(name).c_str(), 0) == 0 ? 0 : lastError();
}

int PosixFileSystem::makeDirectory(const std::string& path, uint32_t permissions) {
    return ::mkdir(systemPath(path).c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : lastError();
}

int PosixFileSystem::removeDirectory(const std::string& path) {
    return ::rmdir(systemPath(path).c_str()) == 0 ? 0 : lastError();
}

int PosixFileSystem::changePermissions(const std::string& path, uint32_t permissions) {
    return ::chmod(systemPath(path).c_str(), static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : lastError();
}

int PosixFileSystem::listDirectory(const std::string& path, std::vector<DirectoryItem>& items) {
    items.clear();
    const int error = readEntries(path, [&items](int fd, const dirent& entry) {
        items.push_back(DirectoryItem{entry.d_name, isDirectoryEntry(fd, entry)});
        return true;
    });
    // A listing broken off by a read error is cleared, so items is either complete or empty.
    if (error != 0) {
        items.clear();
        return error;
    }
    // std::string comparison orders names by bytes, so "B" comes before "a".
    std::sort(items.begin(), items.end(),
              [](const DirectoryItem& a, const DirectoryItem& b) { return a.name < b.name; });
    return 0;
}

int PosixFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    struct statvfs s {};
    if (::statvfs(systemPath(path).c_str(), &s) != 0) return lastError();
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    bytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    return 0;
}

int PosixFileSystem::currentDirectory(std::string& path) {
    // getcwd needs room for the whole path and its terminator; each ERANGE doubles the buffer,
    // 256, 512, 1024, until the path fits.
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            path.assign(buffer.c_str());
            return 0;
        }
        if (errno != ERANGE) return lastError();
        buffer.resize(buffer.size() * 2);
    }
}

int FileSystem::scanDirectory(const std::string& path, const std::function<bool(const std::string&)>& wanted,
                              const std::function<bool(const ScannedEntry&)>& visit) {
    // This version holds the whole sorted listing in memory.
    std::vector<DirectoryItem> items;
    if (const int error = listDirectory(path, items); error != 0) return error;
    // Joins names without doubling a slash: "logs" becomes "logs/" and "logs/" stays as it is.
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const DirectoryItem& item : items) {
        if (item.name == "." || item.name == ".." || !wanted(item.name)) continue;
        FileStatus status;
        // An entry that vanished or cannot be looked at is skipped and does not fail the scan.
        if (pathStatus(prefix + item.name, false, status) != 0) continue;
        if (!visit(ScannedEntry{item.name, status.type, status.modified})) break;
    }
    return 0;
}

int PosixFileSystem::scanDirectory(const std::string& path, const std::function<bool(const std::string&)>& wanted,
                                   const std::function<bool(const ScannedEntry&)>& visit) {
    // Reads the entries one by one through readEntries, so only the current entry is held.
    return readEntries(path, [&](int fd, const dirent& entry) {
        const char* name = entry.d_name;
        // Skips "." and ".." by comparing bytes, before wanted is asked.
        if ((name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) || !wanted(name)) return true;
        // Only the type and the time: no more than the file system must look up.
        struct statx s {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link. A failed lookup, as for an entry removed
        // meanwhile, returns true so the scan goes on.
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME, &s) != 0) return true;
        FileStatus status;
        fillStatus(s, status);
        return visit(ScannedEntry{name, status.type, status.modified});
    });
}

using FileSystemService = ReplaceableService<FileSystem, PosixFileSystem>;

FileSystem& currentFileSystem() { return FileSystemService::current(); }

FileSystem* installFileSystem(FileSystem* replacement) { return FileSystemService::install(replacement); }

// Closes what this one holds first, then takes over the other's descriptor and file system. The
// self check keeps a self move from closing its own descriptor.
UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fileSystem_ = other.fileSystem_;
        fd_ = other.release();
    }
    return *this;
}

int UniqueDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueDescriptor::reset() {
    if (fd_ < 0) return 0;
    // release sets fd_ to -1 before the close, so a failed close is never tried again. With no
    // file system given, the current one closes the descriptor.
    return (fileSystem_ != nullptr ? *fileSystem_ : currentFileSystem()).close(release());
}

}  // namespace Ulmaro::Platform
