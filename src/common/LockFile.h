#pragma once

#include <string>

#include "common/DateTime.h"
#include "common/TimeSpan.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

// The advisory lock of a file's writers: "<target>.lock" beside the target,
// four lines (lock time, expiry, holder identity, "original" or "missing").
// The file is created atomically and its holder keeps an flock on it until
// the unlock, so a lock whose text has expired is broken only when its holder
// is gone. Readers never look at it.
class LockFile {
public:
    // Reads a lock file that is already there.
    explicit LockFile(const std::string& target);
    // Closes the descriptors; a lock file not unlocked stays on disk.
    virtual ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock until now + timeout. holdTarget keeps the target open
    // for the lock's life, creating it empty when it is missing.
    bool lock(const TimeSpan& timeout, bool holdTarget);
    // Gives up an own lock, or breaks another holder's lock once it has
    // expired and its holder is gone. False while someone else holds it.
    bool unlock();

    bool isLocked() const { return locked_; }
    // Whether the target existed when the object was made, or, after a lock,
    // when the lock was taken.
    bool targetExisted() const { return targetExisted_; }
    const std::string& getHolder() const { return holder_; }
    const std::string& getIdentity() const { return identity_; }
    const std::string& getPath() const { return lockPath_; }

    static std::string lockPathOf(const std::string& target) { return target + ".lock"; }

private:
    void readLockFile();
    bool writeLockFile(bool holdTarget);
    bool breakExpiredLock();
    // Removes the lock file while it is still the one this object holds.
    void removeOwnLockFile();

    Platform::UniqueDescriptor targetHolder_;
    Platform::UniqueDescriptor lockStream_;
    std::string target_;
    std::string lockPath_;
    DateTime lockTime_{0};
    DateTime expiry_{0};
    std::string holder_;
    std::string identity_;
    bool locked_ = false;
    bool targetExisted_ = false;
    bool holdsTarget_ = false;
};

}  // namespace Ulmaro
