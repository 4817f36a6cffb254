/*
 * Implements the FileOps functions on a Platform::FileSystem, each with a twin on the process's
 * file system. Copies stream 64 KiB blocks between descriptors held by UniqueDescriptor and remove
 * a partial target. Moves run up to six attempts of moveOnce, which places the file through
 * Platform::DurablePlacement and falls back to copying when the target lies on another volume; a
 * failed sync stops the retries. Presence checks read the path's status, mapping the errors that
 * mean "nothing there" to Missing and the rest to Unknown, and findPresence also counts an
 * unreadable regular file as missing.
 */
#include "common/FileOps.h"

#include <cerrno>
#include <limits>

#include "common/DateTime.h"
#include "common/FilePath.h"
#include "common/StringUtils.h"
#include "platform/Clock.h"
#include "platform/DurablePlacement.h"
#include "platform/FileSystem.h"
#include "platform/PlatformServices.h"

namespace Ulmaro::FileOps {

using Platform::FileStatus;
using Platform::FileSystem;
using Platform::FileTime;
using Platform::FileType;
using Platform::UniqueDescriptor;

namespace {

// Six attempts mean at most five waits of 2000 ms, so a move that keeps failing gives up after
// about 10 seconds of sleeping.
constexpr int kMoveAttempts = 6;
constexpr uint32_t kMoveRetryMilliseconds = 2000;
constexpr size_t kCopyBlock = 64 * 1024;
// kWriteBits covers the write bits of owner, group and others; kOwnerWrite is the owner's alone.
constexpr uint32_t kWriteBits = 0222;
constexpr uint32_t kOwnerWrite = 0200;

// The process's file system, for the forms that are not handed one.
FileSystem& processFileSystem() { return Platform::PlatformServices::process().fileSystem(); }

// An empty UniqueDescriptor on failure, so callers test isOpen; otherwise the wrapper owns the
// descriptor and closes it through fs.
UniqueDescriptor openDescriptor(FileSystem& fs, const std::string& path, uint32_t flags,
                                uint32_t permissions = 0666) {
    int fd = -1;
    if (fs.open(path, flags, permissions, fd) != 0) return UniqueDescriptor();
    return UniqueDescriptor(fd, fs);
}

// Blocks of 64 KiB are copied until a read returns no bytes; any read or write error ends the copy
// with false.
bool copyData(FileSystem& fs, int from, int to) {
    std::string buffer(kCopyBlock, '\0');
    for (;;) {
        size_t got = 0;
        if (fs.read(from, buffer.data(), buffer.size(), got) != 0) return false;
        if (got == 0) return true;
        size_t written = 0;
        if (fs.write(to, buffer.data(), got, written) != 0) return false;
    }
}

// What one attempt of a move came to. A sync that failed is never tried
// again: Linux may have dropped the unwritten pages already, and a later
// sync would report success without them.
enum class Attempt { Moved, Failed, SyncFailed };

// A failed open or rename left nothing half done and may be retried; a failure at any other step
// is taken for a sync.
Attempt afterFailedPlacement(const Platform::DurablePlacement& placement) {
    using Step = Platform::DurablePlacement::Step;
    const Step step = placement.failedStep();
    return step == Step::Open || step == Step::Rename ? Attempt::Failed : Attempt::SyncFailed;
}

// The move to another volume: a copy beside the target, put in place
// durably, then the source goes.
Attempt moveAcrossVolumes(FileSystem& fs, const std::string& source, const std::string& target) {
    // The temporary copy goes in the target's directory, "." when it names none, so that the final
    // rename stays on one volume.
    std::string directory = FilePath::getDirectory(target);
    FilePath::stripTrailingSeparators(directory);
    if (directory.empty()) directory = ".";
    const std::string temporary = FilePath::makeTempFileName(directory, FilePath::getFileName(target), ".move");
    // Without overwrite, so a temporary name already taken fails instead of being truncated.
    if (!copy(fs, source, temporary, false)) return Attempt::Failed;
    Platform::DurablePlacement placement(fs, Platform::DurablePlacement::kPaths, temporary, target);
    if (placement.place() != 0) {
        // The source is still whole: the move did not happen.
        fs.remove(placement.renamed() ? target : temporary);
        return afterFailedPlacement(placement);
    }
    // The source is removed only once the target is in place; if that removal fails the move
    // counts as failed.
    return fs.remove(source) == 0 ? Attempt::Moved : Attempt::Failed;
}

Attempt moveOnce(FileSystem& fs, const std::string& source, const std::string& target, bool replace) {
    // Without replace a plain rename is used, told not to replace the target.
    if (!replace) return fs.rename(source, target, false) == 0 ? Attempt::Moved : Attempt::Failed;
    Platform::DurablePlacement placement(fs, Platform::DurablePlacement::kPaths, source, target);
    // The source's directory is synced too when it differs from the target's, so the name's
    // removal there also reaches the disk.
    placement.setSyncSourceDirectory(FilePath::getDirectory(source) != FilePath::getDirectory(target));
    const int error = placement.place();
    if (error == 0) return Attempt::Moved;
    // EXDEV at the rename means the two paths lie on different volumes; only then does the move
    // copy.
    if (error == EXDEV && placement.failedStep() == Platform::DurablePlacement::Step::Rename) {
        return moveAcrossVolumes(fs, source, target);
    }
    return afterFailedPlacement(placement);
}

DateTimeFields utcFields(const FileTime& time) {
    // DateTime takes an int32_t, so times before 1970 or past its range give default fields rather
    // than a wrapped value.
    if (time.seconds < 0 || time.seconds > std::numeric_limits<int32_t>::max()) return DateTimeFields();
    return DateTime(static_cast<int32_t>(time.seconds)).getFields();
}

// Mode 0444 gives ReadOnly, a directory gives Directory, and a writable file such as 0644 gets
// Normal, the value when no other bit is set.
uint32_t attributesOf(const FileStatus& status) {
    uint32_t attributes = 0;
    if (status.type == FileType::Directory) attributes |= kAttributeDirectory;
    if ((status.permissions & kOwnerWrite) == 0) attributes |= kAttributeReadOnly;
    return attributes != 0 ? attributes : kAttributeNormal;
}

// The errors by which the system says that nothing is found at a path.
bool meansMissing(int error) {
    // EACCES counts too, so a path that the process may not search reads as missing rather than
    // unknown.
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP || error == EACCES;
}

Presence presenceFromStatus(int error) {
    if (error == 0) return Presence::Present;
    return meansMissing(error) ? Presence::Missing : Presence::Unknown;
}

// A file that cannot be read counts as missing, as it did where a program
// could hold a file without sharing it. Asked without a descriptor: a
// process out of descriptors must not take its files for missing.
Presence readablePresence(FileSystem& fs, const std::string& path, const FileStatus& status, int& error) {
    // Only regular files are checked for reading; directories and other types count as present.
    if (status.type != FileType::Regular) return Presence::Present;
    error = fs.checkReadable(path);
    // EPERM counts as missing as well; every other error goes through the same mapping as a
    // status.
    if (error == EPERM) return Presence::Missing;
    return presenceFromStatus(error);
}

// The current directory and the path, resolved as text: links stay links and
// the file need not exist.
std::string fullPathOf(FileSystem& fs, const std::string& path) {
    // A path starting with either separator is taken as absolute; anything else is appended to the
    // current directory, or used alone when that cannot be read.
    std::string full = !path.empty() && (path[0] == '/' || path[0] == '\\') ? path : getCurrentDirectory(fs) + path;
    FilePath::canonicalPath(full);
    return full;
}

}  // namespace

bool copy(FileSystem& fs, const std::string& source, const std::string& target, bool overwrite) {
    UniqueDescriptor in = openDescriptor(fs, source, Platform::kOpenRead);
    FileStatus from;
    // The source's status is read from the open descriptor, so the checks and the copy refer to
    // the same file; a directory is refused.
    if (!in.isOpen() || fs.status(in.get(), from) != 0 || from.type == FileType::Directory) return false;
    const uint32_t flags = Platform::kOpenWrite | Platform::kOpenCreate | (overwrite ? 0 : Platform::kOpenExclusive);
    // The target is created with the source's permission bits; without overwrite an existing
    // target makes the open fail.
    UniqueDescriptor out = openDescriptor(fs, target, flags, from.permissions & 0777);
    if (!out.isOpen()) return false;
    FileStatus to;
    if (fs.status(out.get(), to) != 0) return false;
    // Truncating the source as its own target would lose it.
    if (to.isSameFile(from)) return false;
    bool copied = fs.truncate(out.get(), 0) == 0 && copyData(fs, in.get(), out.get());
    if (copied) {
        // The content is what counts; a file system without modes or times still gets it.
        fs.setPermissions(out.get(), from.permissions & 0777);
        fs.setTimes(out.get(), from.accessed, from.modified);
    }
    // A close that fails also fails the copy, since buffered data may be lost.
    if (out.reset() != 0) copied = false;
    if (!copied) fs.remove(target);
    return copied;
}

bool copy(const std::string& source, const std::string& target, bool overwrite) {
    return copy(processFileSystem(), source, target, overwrite);
}

bool move(const Platform::PlatformServices& services, const std::string& source, const std::string& target,
          bool replace, bool* syncFailed) {
    // Reset first so that a false result without a failed sync reads as a plain failure.
    if (syncFailed != nullptr) *syncFailed = false;
    FileSystem& fs = services.fileSystem();
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // The wait runs on the services' clock and only before a retry, never before the first
        // attempt.
        if (attempt > 0) services.clock().sleepMilliseconds(kMoveRetryMilliseconds);
        switch (moveOnce(fs, source, target, replace)) {
            case Attempt::Moved: return true;
            case Attempt::SyncFailed:
                if (syncFailed != nullptr) *syncFailed = true;
                return false;
            // A plain failure goes round again until the attempts run out.
            case Attempt::Failed: break;
        }
    }
    return false;
}

bool move(const std::string& source, const std::string& target, bool replace, bool* syncFailed) {
    return move(Platform::PlatformServices::process(), source, target, replace, syncFailed);
}

bool remove(FileSystem& fs, const std::string& path) { return fs.remove(path) == 0; }

bool remove(const std::string& path) { return remove(processFileSystem(), path); }

bool makeDirectory(FileSystem& fs, const std::string& path) { return fs.makeDirectory(path, 0777) == 0; }

bool makeDirectory(const std::string& path) { return makeDirectory(processFileSystem(), path); }

bool getFreeSpace(FileSystem& fs, const std::string& path, uint64_t& bytes) {
    // An empty path asks about the current directory's volume.
    return fs.freeSpace(path.empty() ? "." : path, bytes) == 0;
}

bool getFreeSpace(const std::string& path, uint64_t& bytes) { return getFreeSpace(processFileSystem(), path, bytes); }

bool setAttributes(FileSystem& fs, const std::string& path, uint32_t attributes) {
    FileStatus status;
    if (fs.pathStatus(path, true, status) != 0) return false;
    // Only the read-only bit matters: 0664 with it becomes 0444, and 0444 without it becomes 0644;
    // all other bits are kept.
    const uint32_t permissions = (attributes & kAttributeReadOnly) != 0 ? status.permissions & ~kWriteBits
                                                                        : status.permissions | kOwnerWrite;
    // When the mode is already right nothing is changed, so this succeeds even where permissions
    // cannot be changed.
    return permissions == status.permissions || fs.changePermissions(path, permissions) == 0;
}

bool setAttributes(const std::string& path, uint32_t attributes) {
    return setAttributes(processFileSystem(), path, attributes);
}

std::string getCurrentDirectory(FileSystem& fs) {
    std::string directory;
    // The failure gives an empty text, with no separator appended.
    if (fs.currentDirectory(directory) != 0) return "";
    FilePath::appendSeparator(directory);
    return directory;
}

std::string getCurrentDirectory() { return getCurrentDirectory(processFileSystem()); }

bool getFileInfo(FileSystem& fs, const std::string& path, FileInfo& info) {
    // The record is reset first, so a missing path leaves exists false and every field at its
    // default.
    info = FileInfo();
    FileStatus status;
    if (path.empty() || fs.pathStatus(path, true, status) != 0) return false;
    info.exists = true;
    info.fullPath = fullPathOf(fs, path);
    info.attributes = attributesOf(status);
    info.created = utcFields(status.created);
    info.accessed = utcFields(status.accessed);
    info.written = utcFields(status.modified);
    // For a directory the size stays 0 and readability is not checked.
    if (status.type == FileType::Directory) return true;
    info.size = status.size;
    int error = 0;
    // An unreadable file returns false, yet its record keeps exists true with all its facts filled
    // in.
    return readablePresence(fs, path, status, error) == Presence::Present;
}

bool getFileInfo(const std::string& path, FileInfo& info) { return getFileInfo(processFileSystem(), path, info); }

bool exists(FileSystem& fs, const std::string& path) {
    int error = 0;
    return findPresence(fs, path, error) == Presence::Present;
}

bool exists(const std::string& path) { return exists(processFileSystem(), path); }

namespace {

// Asked before every open: the full record (path, times) is not needed.
// name receives the path without one trailing separator.
Presence findWithStatus(FileSystem& fs, const std::string& path, std::string& name, FileStatus& status, int& error) {
    error = 0;
    // An empty path is missing; one trailing separator is dropped, and a path that was only a
    // separator is taken as the root, present as a directory without asking the system.
    if (path.empty()) return Presence::Missing;
    name = path;
    if (name.back() == '/' || name.back() == '\\') name.pop_back();
    if (name.empty()) {
        status.type = FileType::Directory;
        return Presence::Present;
    }
    error = fs.pathStatus(name, true, status);
    return presenceFromStatus(error);
}

}  // namespace

Presence findPath(FileSystem& fs, const std::string& path, int& error) {
    std::string name;
    FileStatus status;
    return findWithStatus(fs, path, name, status, error);
}

Presence findPath(const std::string& path, int& error) { return findPath(processFileSystem(), path, error); }

Presence findPresence(FileSystem& fs, const std::string& path, int& error) {
    std::string name;
    FileStatus status;
    const Presence presence = findWithStatus(fs, path, name, status, error);
    // The readability check uses the name without its trailing separator, and only when the status
    // found something.
    return presence == Presence::Present ? readablePresence(fs, name, status, error) : presence;
}

Presence findPresence(const std::string& path, int& error) { return findPresence(processFileSystem(), path, error); }

std::vector<DirectoryEntry> listDirectory(FileSystem& fs, const std::string& directory, const std::string& pattern) {
    std::string path = directory;
    // A separator is appended to a non-empty directory, and an empty one lists the current
    // directory as ".".
    if (!path.empty()) FilePath::appendSeparator(path);
    std::vector<Platform::DirectoryItem> items;
    std::vector<DirectoryEntry> entries;
    if (fs.listDirectory(path.empty() ? "." : path, items) != 0) return entries;
    for (const Platform::DirectoryItem& item : items) {
        // Every item the system lists is kept if its name matches; isFile is true for anything
        // that is not a directory.
        if (wildcardMatchNoCase(pattern, item.name)) entries.push_back(DirectoryEntry{item.name, !item.isDirectory});
    }
    return entries;
}

std::vector<DirectoryEntry> listDirectory(const std::string& directory, const std::string& pattern) {
    return listDirectory(processFileSystem(), directory, pattern);
}

}  // namespace Ulmaro::FileOps
