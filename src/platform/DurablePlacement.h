#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileSystem.h"

namespace Ulmaro::Platform {

// The one sequence by which the program puts a written file in place
// durably; every writer follows it, through this class:
//   1. the file's data synced through its descriptor (unless the caller's
//      sync of the whole file system covers it),
//   2. the descriptor closed (a close can report a write-back that failed),
//   3. the file renamed onto its target,
//   4. the target's directory synced (and the source's, when another).
// The sync rule: a sync answered with EINVAL counts as done, since the file
// system cannot sync and nothing more can be done about it, and is told in
// cannotSync so that the caller can warn; any other failed sync is the
// step's failure and is never tried again (the pages it failed to write may
// be gone, and a later sync would succeed without them).
//
// The calls go through the file system given, which holds the descriptors.
// Used by one thread.
class DurablePlacement {
public:
    enum class Step { None, Open, SyncData, Close, Rename, SyncDirectory };

    // Where the names are: an open directory (kOpenDirectory) for both, or
    // kPaths for names that are paths.
    static constexpr int kPaths = -1;

    DurablePlacement(FileSystem& fileSystem, int directoryFd, std::string from, std::string to);
    DurablePlacement(const DurablePlacement&) = delete;
    DurablePlacement& operator=(const DurablePlacement&) = delete;

    // The written file's descriptor, handed over: place() closes it in
    // every case. Without one, the file is opened by its name to be synced
    // (Step::Open when that fails).
    void setDescriptor(int fd) { fd_ = fd; }
    // False: the data is not synced here (a later sync of the whole file
    // system covers it).
    void setSyncData(bool syncData) { syncData_ = syncData; }
    // False: a taken target fails the rename with EEXIST, atomically, unless
    // the namer gives another name to try (true), which becomes the target.
    void setReplace(bool replace) { replace_ = replace; }
    using Namer = std::function<bool(std::string& next)>;
    void setNamer(Namer namer) { namer_ = std::move(namer); }
    // Syncs the target's directory instead of a sync of its own (a group
    // commit): returns the sync's result, to which the sync rule applies.
    void setDirectorySync(std::function<int()> sync) { directorySync_ = std::move(sync); }
    // The source's directory is another one than the target's: synced too.
    void setSyncSourceDirectory(bool sync) { syncSourceDirectory_ = sync; }

    // Runs the sequence; 0 or the error of the step that failed.
    int place();

    Step failedStep() const { return failed_; }
    // The target (the namer's last name, when it gave one).
    const std::string& target() const { return to_; }
    // The file is under its target's name: only a directory's sync failed.
    bool renamed() const { return renamed_; }
    // A sync answered EINVAL: the file is in place but its file system
    // cannot make it durable.
    bool cannotSync() const { return cannotSync_; }

    // The sync rule for one sync's result, the program's only one: 0 also
    // for EINVAL (a file or file system that cannot be synced has nothing
    // to put on disk), which sets cannotSync. EROFS counts: a volume that
    // turned read-only after it took the writes has lost them.
    static int syncOutcome(int error, bool& cannotSync);

private:
    int fail(Step step, int error);
    int syncDirectoryOf(const std::string& name);

    FileSystem& fs_;
    const int directoryFd_;
    const std::string from_;
    std::string to_;
    int fd_ = -1;
    bool syncData_ = true;
    bool replace_ = true;
    bool syncSourceDirectory_ = false;
    Namer namer_;
    std::function<int()> directorySync_;
    Step failed_ = Step::None;
    bool renamed_ = false;
    bool cannotSync_ = false;
};


// A whole file written so that readers never see half of it: into a
// temporary file in directory (the target's), put in place by
// DurablePlacement (without replace an existing target fails with EEXIST).
struct WholeFileWrite {
    std::string directory;
    std::string target;
    uint32_t permissions = 0644;
    bool replace = true;
    // The temporary file's name in the directory, truncated when it exists;
    // empty: a fresh one (".tmp-<process>-<n>"), created exclusively.
    std::string temporaryName;

    // What came of it: whether the directory took the temporary file at
    // all, whether a sync was answered EINVAL, and the written file's
    // identity (for a writer that watches its file).
    bool temporaryCreated = false;
    bool cannotSync = false;
    FileStatus written;
};
// 0 or the error. A failed sync is never tried again; after one of the
// directory the target is in place but may not survive a power loss.
int writeFileThroughTemporary(FileSystem& fs, WholeFileWrite& write, const std::string& content);

}  // namespace Ulmaro::Platform
