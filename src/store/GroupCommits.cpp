/*
 * Hands out one shared group commit per directory, kept in a map keyed by a normalised path and
 * guarded by one mutex. A kept entry is returned while its last identity check is under a second
 * old or the directory at the path is still the same file. Otherwise the directory is opened
 * afresh, its status is recorded as its identity, and it is kept.
 */
#include "store/GroupCommits.h"

#include <iterator>

#include "platform/Clock.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// Backslashes become slashes and trailing slashes are dropped, so "a\\b\\" and "a/b" share one
// entry; "/" stays "/", and an empty path becomes ".".
std::string keyOf(const std::string& directory) {
    std::string key = directory;
    for (char& c : key) {
        if (c == '\\') c = '/';
    }
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key.empty() ? "." : key;
}

// A directory moved away or replaced keeps its old descriptor valid: files
// would land where nobody looks for them.
bool stillAtPath(Platform::FileSystem& fs, const std::string& key, const Platform::FileStatus& identity) {
    Platform::FileStatus now;
    return fs.pathStatus(key, true, now) == 0 && now.isSameFile(identity);
}

}  // namespace

GroupCommits::GroupCommits(Platform::Futex& futex, Platform::PlatformServices services)
    : futex_(futex), services_(services) {}

std::shared_ptr<GroupCommit> GroupCommits::forDirectory(const std::string& directory, int& error) {
    error = 0;
    const std::string key = keyOf(directory);
    const int64_t now = services_.clock().monotonicMilliseconds();
    Platform::FileSystem& fs = services_.fileSystem();
    Platform::MutexLock guard(mutex_);
    const auto found = kept_.find(key);
    if (found != kept_.end()) {
        Kept& entry = found->second;
        // A successful identity check restarts the interval. A directory found replaced is erased
        // here and reopened below.
        if (now - entry.checkedAt < kIdentityCheckMilliseconds || stillAtPath(fs, key, entry.identity)) {
            entry.checkedAt = now;
            return entry.commit;
        }
        kept_.erase(found);
    }
    int fd = -1;
    error = fs.open(key, Platform::kOpenDirectory, 0, fd);
    if (error != 0) return nullptr;
    Kept entry;
    entry.commit = std::make_shared<GroupCommit>(key, fd, futex_, services_);
    error = fs.status(fd, entry.identity);
    if (error != 0) return nullptr;
    entry.checkedAt = now;
    // Only entries no caller holds are shed, so the map still grows past kKeptDirectories when
    // every kept commit is held.
    if (kept_.size() >= kKeptDirectories) dropUnused();
    kept_[key] = entry;
    return entry.commit;
}

void GroupCommits::releaseUnused() {
    Platform::MutexLock guard(mutex_);
    dropUnused();
}

void GroupCommits::dropUnused() {
    for (auto entry = kept_.begin(); entry != kept_.end();) {
        // A use count of one means only the map holds the commit.
        entry = entry->second.commit.use_count() == 1 ? kept_.erase(entry) : std::next(entry);
    }
}

}  // namespace Ulmaro
