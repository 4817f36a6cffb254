#include "common/LockFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

#include "common/BasicFile.h"
#include "common/FileOps.h"

namespace Ulmaro {

using Platform::currentFileSystem;
using Platform::FileStatus;
using Platform::UniqueDescriptor;

namespace {

constexpr int kBreakAttempts = 3;
constexpr int kIdentityCharacters = 10;
constexpr uint32_t kFirstCharacter = 32;
constexpr uint32_t kCharacterRange = 94;  // 32 to 125

// A bijective 64-bit mix (the splitmix64 finaliser).
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Ten characters that no other LockFile of this process gets: a random start
// drawn once, plus a counter, mixed bijectively; 94^10 exceeds 2^64, so the
// characters keep every bit.
std::string identityCharacters() {
    static const uint64_t start = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter{0};
    uint64_t value = mix(start + counter.fetch_add(1));
    std::string characters;
    for (int i = 0; i < kIdentityCharacters; ++i) {
        characters.push_back(static_cast<char>(kFirstCharacter + value % kCharacterRange));
        value /= kCharacterRange;
    }
    return characters;
}

// Reads a lock time; false unless the text is exactly what the time writes back.
bool readInstant(const std::string& text, DateTime& instant) {
    const DateTime parsed(text);
    if (parsed.toUtcString(true) != text) return false;
    instant = parsed;
    return true;
}

bool namesSameFile(int fd, const std::string& path) {
    FileStatus held;
    FileStatus named;
    return currentFileSystem().status(fd, held) == 0 && currentFileSystem().pathStatus(path, false, named) == 0 &&
           held.isSameFile(named);
}

// Only a target known to be missing counts as missing.
bool mayExist(const std::string& path) {
    int error = 0;
    return FileOps::findPath(path, error) != FileOps::Presence::Missing;
}

}  // namespace

LockFile::LockFile(const std::string& target)
    : target_(target),
      lockPath_(lockPathOf(target)),
      identity_(DateTime().toUtcString(true) + identityCharacters()),
      targetExisted_(mayExist(target)) {
    readLockFile();
}

LockFile::~LockFile() = default;

void LockFile::readLockFile() {
    locked_ = true;
    FileStatus status;
    if (currentFileSystem().pathStatus(lockPath_, false, status) == ENOENT) {
        locked_ = false;
        return;
    }
    // Unreadable: the target counts as locked, with an expiry long past, so
    // only a holder that is gone loses it.
    lockTime_ = DateTime(0);
    expiry_ = DateTime(0);
    holder_.clear();
    holdsTarget_ = false;
    BasicFile file;
    if (!file.open(lockPath_, BasicFile::MODE_READ)) return;
    // A text that is cut off, garbled or beyond the date range counts as
    // expired, so it blocks nobody once its holder is gone.
    bool readable = true;
    std::string line;
    for (int number = 1; number <= 4; ++number) {
        file.readLine(line);
        if (line.empty() && file.getError() != BasicFile::ERROR_NONE) break;
        if (number == 1) readable = readInstant(line, lockTime_) && readable;
        if (number == 2) readable = readInstant(line, expiry_) && readable;
        if (number == 3) holder_ = line;
        if (number == 4) holdsTarget_ = line == "original";
    }
    if (!readable) expiry_ = DateTime(0);
}

bool LockFile::lock(const TimeSpan& timeout, bool holdTarget) {
    lockTime_ = DateTime();
    expiry_ = lockTime_ + timeout;
    return writeLockFile(holdTarget);
}

bool LockFile::writeLockFile(bool holdTarget) {
    if (locked_) return false;
    Platform::FileSystem& fs = currentFileSystem();
    int fd = -1;
    const uint32_t flags = Platform::kOpenWrite | Platform::kOpenCreate | Platform::kOpenExclusive |
                           Platform::kOpenNoFollow;
    if (fs.open(lockPath_, flags, 0644, fd) != 0) return false;
    UniqueDescriptor lockFile(fd);
    // A writer that found the file still empty may have judged it expired and
    // removed it before the flock: then the name is no longer ours.
    if (fs.lock(lockFile.get()) != 0 || !namesSameFile(lockFile.get(), lockPath_)) return false;

    // What a failed write must not remove is decided now, under the lock, by
    // the name alone: an unreadable target is still not the lock's to remove.
    // When the system cannot tell, the lock is not taken.
    int error = 0;
    const FileOps::Presence presence = FileOps::findPath(target_, error);
    targetExisted_ = presence != FileOps::Presence::Missing;
    const std::string text = lockTime_.toUtcString(true) + "\n" + expiry_.toUtcString(true) + "\n" + identity_ +
                             "\n" + (holdTarget ? "original" : "missing") + "\n";
    size_t written = 0;
    bool ok = presence != FileOps::Presence::Unknown &&
              fs.write(lockFile.get(), text.data(), text.size(), written) == 0;
    UniqueDescriptor target;
    if (ok && holdTarget) {
        // Creates a missing target empty and leaves an existing one as it is.
        ok = fs.open(target_, Platform::kOpenWrite | Platform::kOpenCreate, 0666, fd) == 0;
        if (ok) target = UniqueDescriptor(fd);
    }
    lockStream_ = std::move(lockFile);
    if (!ok) {
        removeOwnLockFile();
        lockStream_.reset();
        return false;
    }
    targetHolder_ = std::move(target);
    locked_ = true;
    holder_ = identity_;
    holdsTarget_ = holdTarget;
    return true;
}

bool LockFile::unlock() {
    if (!locked_) return true;
    if (lockStream_.isOpen()) {
        // Removed while the flock is still held, so no one else's file goes.
        removeOwnLockFile();
        targetHolder_.reset();
        lockStream_.reset();
        locked_ = false;
        return true;
    }
    if (DateTime() < expiry_) return false;
    return breakExpiredLock();
}

bool LockFile::breakExpiredLock() {
    Platform::FileSystem& fs = currentFileSystem();
    for (int attempt = 0; attempt < kBreakAttempts; ++attempt) {
        int fd = -1;
        const int error = fs.open(lockPath_, Platform::kOpenRead | Platform::kOpenNoFollow | Platform::kOpenNonBlocking,
                                  0, fd);
        if (error == ENOENT) {
            locked_ = false;
            return true;
        }
        if (error != 0) return false;
        UniqueDescriptor candidate(fd);
        // A live holder keeps its flock: its lock stands, expired or not.
        if (fs.lock(candidate.get()) != 0) return false;
        FileStatus held;
        FileStatus named;
        if (fs.status(candidate.get(), held) != 0) return false;
        const int namedError = fs.pathStatus(lockPath_, false, named);
        if (namedError == ENOENT) {
            locked_ = false;
            return true;
        }
        if (namedError != 0) return false;
        if (held.isSameFile(named)) {
            if (fs.remove(lockPath_) != 0) return false;
            locked_ = false;
            return true;
        }
        // The name belongs to a newer lock by now: judge that one.
        candidate.reset();
        readLockFile();
        if (!locked_) return true;
        if (DateTime() < expiry_) return false;
    }
    return false;
}

void LockFile::removeOwnLockFile() {
    if (lockStream_.isOpen() && namesSameFile(lockStream_.get(), lockPath_)) currentFileSystem().remove(lockPath_);
}

}  // namespace Ulmaro
