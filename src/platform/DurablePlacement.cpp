/*
 * Carries out DurablePlacement's steps in order: sync the data, close the file, rename it onto the
 * target, then sync the directories. Each step goes through the given FileSystem, and the first
 * step to fail is recorded. writeFileThroughTemporary creates a temporary file in the target's
 * directory and writes the content into it. It then hands the descriptor to a DurablePlacement and
 * removes the temporary file when the placement never got as far as the rename.
 */
#include "platform/DurablePlacement.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>


namespace Ulmaro::Platform {

namespace {

// The directory part of a path ("." for a bare name); "\" counts as "/".
std::string directoryOf(const std::string& path) {
    // Examples: "a/b/c" gives "a/b", "/x" gives "/", "name" gives ".".
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

DurablePlacement::DurablePlacement(FileSystem& fileSystem, int directoryFd, std::string from, std::string to)
    : fs_(fileSystem),
      directoryFd_(directoryFd), from_(std::move(from)), to_(std::move(to)) {}

// Only EINVAL is turned into success; every other error is passed back unchanged.
int DurablePlacement::syncOutcome(int error, bool& cannotSync) {
    if (error != EINVAL) return error;
    cannotSync = true;
    return 0;
}

int DurablePlacement::fail(Step step, int error) {
    failed_ = step;
    return error;
}

// The directory's descriptor is closed on return by UniqueDescriptor.
int DurablePlacement::syncDirectoryOf(const std::string& name) {
    int fd = -1;
    const int error = fs_.open(directoryOf(name), kOpenDirectory, 0, fd);
    if (error != 0) return error;
    UniqueDescriptor directory(fd, fs_);
    return syncOutcome(fs_.sync(directory.get()), cannotSync_);
}

int DurablePlacement::place() {
    FileSystem& fs = fs_;
    // Takes ownership and clears fd_, so that the descriptor is closed on every path.
    UniqueDescriptor file(fd_, fs);
    fd_ = -1;
    if (syncData_) {
        if (!file.isOpen()) {
            int fd = -1;
            const int error = directoryFd_ == kPaths ? fs.open(from_, kOpenRead | kOpenNonBlocking, 0, fd)
                                                     : fs.openAt(directoryFd_, from_, kOpenRead | kOpenNonBlocking, 0, fd);
            if (error != 0) return fail(Step::Open, error);
            file = UniqueDescriptor(fd, fs);
        }
        const int error = syncOutcome(fs.sync(file.get()), cannotSync_);
        if (error != 0) return fail(Step::SyncData, error);
    }
    // Closed explicitly to get its error; a failed close stops the sequence before the rename.
    const int closeError = file.reset();
    if (closeError != 0) return fail(Step::Close, closeError);
    for (;;) {
        const int error = directoryFd_ == kPaths ? fs.rename(from_, to_, replace_)
                                                 : fs.renameAt(directoryFd_, from_, to_, replace_);
        if (error == 0) break;
        // Without replace, each EEXIST asks the namer for a new target in to_ and retries; the
        // loop ends on success, on another error, or when the namer gives no name.
        if (error != EEXIST || replace_ || !namer_ || !namer_(to_)) return fail(Step::Rename, error);
    }
    // Set before the directory sync, so a later failure still reports the file in place.
    renamed_ = true;
    int error = 0;
    // A group-commit callback takes priority; then a path's parent directory; otherwise the open
    // directory descriptor.
    if (directorySync_) {
        error = syncOutcome(directorySync_(), cannotSync_);
    } else if (directoryFd_ == kPaths) {
        error = syncDirectoryOf(to_);
    } else {
        error = syncOutcome(fs.sync(directoryFd_), cannotSync_);
    }
    // The source directory is synced only after the target's sync has succeeded.
    if (error == 0 && syncSourceDirectory_) error = syncDirectoryOf(from_);
    return error == 0 ? 0 : fail(Step::SyncDirectory, error);
}

int writeFileThroughTemporary(FileSystem& fs, WholeFileWrite& write, const std::string& content) {
    // Shared by every call and thread, so the generated names differ within the process.
    static std::atomic<uint64_t> counter{0};
    write.temporaryCreated = false;
    write.cannotSync = false;
    std::string temporary;
    int fd = -1;
    int error = 0;
    if (!write.temporaryName.empty()) {
        temporary = write.directory + "/" + write.temporaryName;
        error = fs.open(temporary, kOpenWrite | kOpenCreate | kOpenTruncate, write.permissions, fd);
    } else {
        // Exclusive creation retries with the next counter on EEXIST, for example
        // "<dir>/.tmp-<pid>-1", then "-2".
        do {
            temporary = write.directory + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
            error = fs.open(temporary, kOpenWrite | kOpenCreate | kOpenExclusive, write.permissions, fd);
        } while (error == EEXIST);
    }
    if (error != 0) return error;
    write.temporaryCreated = true;

    DurablePlacement placement(fs, DurablePlacement::kPaths, temporary, write.target);
    placement.setDescriptor(fd);
    placement.setReplace(write.replace);
    size_t written = 0;
    error = fs.write(fd, content.data(), content.size(), written);
    // The rename keeps what identifies the file.
    if (error == 0 && fs.status(fd, write.written) != 0) write.written = FileStatus();
    if (error == 0) {
        error = placement.place();
        write.cannotSync = placement.cannotSync();
        // The file is in place, but only a synced directory keeps it there: a
        // directory that cannot be synced is a failure, never tried again.
        if (placement.renamed()) return error;
    } else {
        fs.close(fd);
    }
    // Reached when the write failed or when placement failed before the rename.
    fs.remove(temporary);
    return error;
}

}  // namespace Ulmaro::Platform
