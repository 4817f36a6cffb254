#include "common/FileBase.h"

#include <exception>
#include <new>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/Sleep.h"
#include "common/TimeException.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

namespace {

constexpr int kRenameAttempts = 10;
constexpr int32_t kRenameWaitSeconds = 2;

// The tmp file as a copy of the file, or empty when there is none: stale
// bytes of a write that crashed must not come back. A file whose presence
// the system cannot tell fails: an empty start would lose its content.
bool prepareTmpFile(const std::string& name, const std::string& tmp) {
    int error = 0;
    const FileOps::Presence presence = FileOps::findPresence(name, error);
    if (presence == FileOps::Presence::Unknown) return false;
    if (presence == FileOps::Presence::Present) return FileOps::copy(name, tmp, true);
    int fd = -1;
    const uint32_t flags = Platform::kOpenWrite | Platform::kOpenCreate | Platform::kOpenTruncate;
    if (Platform::currentFileSystem().open(tmp, flags, 0666, fd) != 0) return false;
    return Platform::UniqueDescriptor(fd).reset() == 0;
}

}  // namespace

FileBase::FileBase(const std::string& name) : name_(name) {}

FileBase::~FileBase() = default;

int64_t FileBase::getPosition() { return position_; }

bool FileBase::isEof() { return false; }

bool FileBase::checkText(const std::string& text) {
    if (!FileUtils::isText(text)) ULMARO_THROW(FileException, FileException::FL_CHECK_TEXT, name_);
    return true;
}

std::string FileBase::getBaseName() const { return FileUtils::getFileName(name_); }

uint64_t FileBase::getSize() const { return FileUtils::getFileSize(name_); }

std::string FileBase::beginOpen(uint16_t access, bool holdTarget, int32_t cannotMakeLockCode) {
    exceptionsAtOpen_ = std::uncaught_exceptions();
    writeFailed_ = false;
    throughTmp_ = false;
    if ((access & ACCESS_WRITE) == 0) return name_;
    if ((access & ACCESS_NOLOCK) == 0) {
        try {
            lockFile_ = std::make_unique<LockFile>(name_);
        } catch (TimeException& e) {
            ULMARO_PASS_ON(e);
        } catch (const std::bad_alloc&) {
            ULMARO_THROW(FileException, cannotMakeLockCode, name_);
        }
        if (lockFile_->isLocked() && !lockFile_->unlock()) {
            lockFile_.reset();
            ULMARO_THROW(FileException, FileException::FL_IS_LOCKED, name_);
        }
        // Locked before the tmp file is touched: the tmp file belongs to the
        // lock's holder alone.
        if (!lockFile_->lock(lockTimeout_, holdTarget)) {
            lockFile_.reset();
            ULMARO_THROW(FileException, FileException::FL_CANNOT_LOCK, name_);
        }
    }
    if ((access & ACCESS_UNSAFE) != 0) return name_;
    const std::string tmp = tmpPathOf(name_);
    throughTmp_ = true;
    if (!prepareTmpFile(name_, tmp)) {
        releaseLock();
        ULMARO_THROW(FileException, FileException::FL_CANNOT_COPY, tmp);
    }
    return tmp;
}

void FileBase::releaseLock() {
    // Clean up before the lock goes, so nobody else's files can be hit.
    if (lockFile_ && !lockFile_->targetExisted()) FileUtils::removeFile(name_, false);
    if (throughTmp_) {
        FileUtils::removeFile(tmpPathOf(name_), true);
        throughTmp_ = false;
    }
    unlockOrThrow();
    lockFile_.reset();
}

void FileBase::unlockOrThrow() {
    if (lockFile_ && !lockFile_->unlock()) ULMARO_THROW(FileException, FileException::FL_CANNOT_UNLOCK, name_);
}

bool FileBase::moveTmpIntoPlace() {
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        bool syncFailed = false;
        if (FileOps::move(tmpPathOf(name_), name_, true, &syncFailed)) return true;
        // The written pages may be gone: a later sync could succeed without them.
        if (syncFailed) return false;
        if (attempt < kRenameAttempts) waitSeconds(kRenameWaitSeconds);
    }
    return false;
}

void FileBase::commitWrite(const std::string& renameFailureText) {
    if (throughTmp_ && writeFailed_) {
        abandonWrite();
        ULMARO_THROW(FileException, FileException::FL_WRITE,
                     "A write failed; the file \"" + name_ + "\" keeps its old content.");
    }
    bool renamed = true;
    if (throughTmp_) {
        // Renamed while the lock is still held: no other writer can take the
        // tmp file in between.
        renamed = moveTmpIntoPlace();
        if (renamed) {
            throughTmp_ = false;
        } else if (lockFile_ && !lockFile_->targetExisted()) {
            // Only the empty stand-in that the lock created is there; it must
            // not pass for the file.
            FileUtils::removeFile(name_, false);
        }
    }
    unlockOrThrow();
    lockFile_.reset();
    markClosed();
    if (!renamed) ULMARO_THROW(FileException, FileException::FL_RENAME, renameFailureText);
}

void FileBase::abandonWrite() {
    releaseLock();
    markClosed();
}

void FileBase::requirePresent(const std::string& missingText) const {
    int error = 0;
    const FileOps::Presence presence = FileOps::findPresence(name_, error);
    if (presence == FileOps::Presence::Missing) ULMARO_THROW(FileException, FileException::FL_EXISTS_NOT, missingText);
    if (presence == FileOps::Presence::Unknown) {
        ULMARO_THROW(FileException, FileException::FL_CANNOT_OPEN, name_ + ": " + Platform::errorDescription(error));
    }
}

void FileBase::markClosed() {
    closed_ = true;
    access_ = 0;
    position_ = 0;
}

void FileBase::closeOnDestruction() noexcept {
    if (closed_) return;
    try {
        if (std::uncaught_exceptions() > exceptionsAtOpen_) {
            discard();
        } else {
            close();
        }
    } catch (...) {
        // A destructor has no one left to tell.
    }
}

}  // namespace Ulmaro
