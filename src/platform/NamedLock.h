#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// A machine-wide lock by name: flock(2) on "<lock directory>/<name>.lock".
// flock belongs to the open file, so a second NamedLock of the same name
// fails in this process as well as in any other; a holder that dies frees
// the name. Lock files are never deleted; a holder writes its process id
// into the file, so that one who finds the name taken can say by whom.
class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the name without waiting. False when the name is held anywhere,
    // when this object already holds a name, or when the lock file cannot be
    // opened.
    bool tryAcquire(const std::string& name);
    // Frees the name. False when unlocking or closing failed; the name stays
    // held (isHeld) only when the unlock itself failed.
    bool release();
    bool isHeld() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The directory of the lock files: $ULMARO_LOCK_DIR, else the run/ of the
// tree the program lies in (TREE/bin/PROGRAM) when there is one, as the
// resource store takes the tree's registry/, else /run/ulmaro.
std::string lockDirectory();

// The process id the holder of a name wrote into its lock file; 0 when it
// is not known (no file, or a holder that wrote none).
int64_t lockHolder(const std::string& name);

// The lock file's name for a lock name: one safe file name ending in ".lock"
// with no "/" and no "..". '%', separators, control bytes and a '.' that
// would form ".." are written as %XX, so different names stay different;
// long names keep a prefix and a hash of the whole name.
std::string lockFileName(const std::string& name);

}  // namespace Ulmaro::Platform
