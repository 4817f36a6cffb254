/*
 * Wraps the process's file system as a test double. Each call is recorded and checked against
 * injected rules: errors, actions run before the call, a power-cut countdown and an optional
 * watcher. Unless one of these fails the call, it is passed on to the file system that was current
 * when this double was built, and free space can be faked per path part. With tracking on, the
 * double notes created, renamed and removed names and each new file's synced size, and it treats
 * syncs as bookkeeping only. losePower then undoes every change that was not synced.
 */
#include "support/FaultyFileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace UlmaroTest {

using Ulmaro::Platform::DirectoryItem;
using Ulmaro::Platform::FileStatus;
using Ulmaro::Platform::FileTime;
using Ulmaro::Platform::Whence;

namespace {

// "\" as "/", no doubled or trailing "/": one text per name.
std::string normal(const std::string& path) {
    std::string result;
    for (char c : path) {
        if (c == '\\') c = '/';
        // A slash right after a slash is dropped, and trailing ones are trimmed below down to one
        // character. For example, "a\b//c/" gives "a/b/c", and "/" stays "/".
        if (c == '/' && !result.empty() && result.back() == '/') continue;
        result += c;
    }
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A name without a slash lies in "."; "/x" lies in "/", and "/a/b" lies in "/a".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads through the given file system and so bypasses this double's rules and records. A read
// error just ends the loop with what was read so far; only a failed open returns false.
bool readThrough(Ulmaro::Platform::FileSystem& fs, const std::string& path, std::string& content) {
    int fd = -1;
    if (fs.open(path, Ulmaro::Platform::kOpenRead, 0, fd) != 0) return false;
    char buffer[65536];
    size_t got = 0;
    while (fs.read(fd, buffer, sizeof buffer, got) == 0 && got > 0) content.append(buffer, got);
    fs.close(fd);
    return true;
}

bool matches(const std::string& pathPart, const std::vector<std::string>& paths) {
    // An empty path part matches any call, even one with no paths. Otherwise it is a substring
    // test against each path, so "incoming" matches "/tmp/x/incoming/a".
    if (pathPart.empty()) return true;
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return path.find(pathPart) != std::string::npos; });
}

}  // namespace

FaultyFileSystem::FaultyFileSystem()
    : inner_(Ulmaro::Platform::currentFileSystem()), previous_(Ulmaro::Platform::installFileSystem(this)) {}

FaultyFileSystem::~FaultyFileSystem() { Ulmaro::Platform::installFileSystem(previous_); }

// The rule lets its first skip matching calls through and then fails the next times calls with
// error. A negative times is never used up, since check decrements only counts above zero.
void FaultyFileSystem::fail(FileCall call, int error, const std::string& pathPart, int times, int skip) {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.push_back(Rule{call, pathPart, error, skip, times, nullptr});
}

void FaultyFileSystem::before(FileCall call, const std::string& pathPart, std::function<void()> action, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.push_back(Rule{call, pathPart, 0, 0, times, std::move(action)});
}

// One watcher is kept, and a new one replaces the old. It is called with false before each call,
// and with true after syncs and renames.
void FaultyFileSystem::watch(Watcher watcher) {
    std::lock_guard<std::mutex> guard(mutex_);
    watcher_ = std::move(watcher);
}

void FaultyFileSystem::setFreeSpace(uint64_t bytes, const std::string& pathPart) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Entries are appended, never replaced, and freeSpace searches from the newest. A later
    // setting for the same part therefore wins, and an empty part answers for every path.
    freeSpace_.emplace_back(pathPart, bytes);
}

void FaultyFileSystem::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only rules and free-space settings are dropped; seen calls, the watcher, tracking and power
    // state remain.
    rules_.clear();
    freeSpace_.clear();
}

int FaultyFileSystem::count(FileCall call, const std::string& pathPart) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& seen) {
        return seen.call == call && matches(pathPart, seen.paths);
    }));
}

int FaultyFileSystem::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(seen_.size());
}

int FaultyFileSystem::check(FileCall call, const std::vector<std::string>& paths) {
    std::vector<std::function<void()>> actions;
    int error = 0;
    Watcher watcher;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The watcher is copied and called with no lock held, so it may call back into this double
        // without deadlocking on the mutex.
        watcher = watcher_;
    }
    const int watched = watcher ? watcher(call, paths, false) : 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(Seen{call, paths});
        // A positive count drops by one per call, and the call that finds it at zero turns the
        // power off. With cutPowerAfter(2), two calls pass and the third fails with EIO. A
        // negative count is never decremented, so it never cuts the power.
        if (callsBeforeCut_ == 0) powerOff_ = true;
        if (callsBeforeCut_ > 0) --callsBeforeCut_;
        // Once the power is off, each call is still recorded but fails with EIO, and no rule or
        // action runs.
        if (powerOff_) return EIO;
        for (Rule& rule : rules_) {
            if (rule.call != call || rule.times == 0 || !matches(rule.pathPart, paths)) continue;
            // Skips are spent before times, and a skipped call uses up nothing else.
            if (rule.skip > 0) {
                --rule.skip;
                continue;
            }
            if (rule.times > 0) --rule.times;
            if (rule.action) {
                actions.push_back(rule.action);
            } else if (error == 0) {
                error = rule.error;
            }
        }
        // The watcher's nonzero return is used only when no rule gave an error.
        if (error == 0) error = watched;
    }
    // Actions run after the mutex is released and before the caller makes the real call.
    for (const auto& action : actions) action();
    return error;
}

std::string FaultyFileSystem::pathOf(int fd) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = descriptors_.find(fd);
        if (found != descriptors_.end()) return found->second;
    }
    // Opened before this double was installed (a directory kept open).
    char target[4096];
    // If readlink fails the path is empty, so only rules with an empty path part match this
    // descriptor.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::string FaultyFileSystem::pathIn(int directoryFd, const std::string& name) {
    // Joined and normalized, so rules and records see one text per file whether it was reached by
    // path or through a directory descriptor.
    return normal(pathOf(directoryFd) + "/" + name);
}

int FaultyFileSystem::checkDescriptor(FileCall call, int fd) { return check(call, {pathOf(fd)}); }

void FaultyFileSystem::noteChange(NameChange change) {
    // Callers hold the mutex. The directory is kept so that a later sync of that directory can
    // drop the change as durable.
    if (!tracking_) return;
    change.directory = directoryOf(change.path);
    changes_.push_back(std::move(change));
}

int FaultyFileSystem::openPath(const std::string& path, uint32_t flags, int& fd, const std::function<int()>& inner) {
    // Checked first, so an injected error leaves no descriptor and no record of a creation.
    if (const int error = check(FileCall::Open, {path})) return error;
    bool tracking = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        tracking = tracking_;
    }
    FileStatus before;
    // The file counts as created only if the probe, made through inner_ so it is neither checked
    // nor recorded, finds it missing. Its durable size starts at 0.
    const bool created = tracking && (flags & Ulmaro::Platform::kOpenCreate) != 0 &&
                         inner_.pathStatus(path, false, before) == ENOENT;
    const int result = inner();
    if (result == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Descriptors are mapped even without tracking, so later descriptor calls can be matched
        // by path.
        descriptors_[fd] = path;
        if (created) {
            noteChange(NameChange{NameChange::Create, "", normal(path), "", ""});
            durableSizes_[normal(path)] = 0;
        }
    }
    return result;
}

int FaultyFileSystem::open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) {
    return openPath(path, flags, fd, [&] { return inner_.open(path, flags, permissions, fd); });
}

int FaultyFileSystem::openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions,
                             int& fd) {
    return openPath(pathIn(directoryFd, name), flags, fd,
                    [&] { return inner_.openAt(directoryFd, name, flags, permissions, fd); });
}

int FaultyFileSystem::close(int fd) {
    // The close is checked and recorded first. The descriptor is still forgotten and really
    // closed, and an injected error then takes precedence over the real result.
    const int error = checkDescriptor(FileCall::Close, fd);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        descriptors_.erase(fd);
    }
    // A failing close still frees the descriptor, as on Linux.
    const int result = inner_.close(fd);
    return error != 0 ? error : result;
}

int FaultyFileSystem::read(int fd, void* buffer, size_t count, size_t& got) {
    // Zeroed before the check, so an injected failure reports no bytes moved; write does the same
    // below.
    got = 0;
    if (const int error = checkDescriptor(FileCall::Read, fd)) return error;
    return inner_.read(fd, buffer, count, got);
}

int FaultyFileSystem::write(int fd, const void* buffer, size_t count, size_t& written) {
    written = 0;
    if (const int error = checkDescriptor(FileCall::Write, fd)) return error;
    return inner_.write(fd, buffer, count, written);
}

int FaultyFileSystem::seek(int fd, int64_t offset, Whence whence, int64_t& position) {
    if (const int error = checkDescriptor(FileCall::Seek, fd)) return error;
    return inner_.seek(fd, offset, whence, position);
}

int FaultyFileSystem::truncate(int fd, uint64_t size) {
    if (const int error = checkDescriptor(FileCall::Truncate, fd)) return error;
    return inner_.truncate(fd, size);
}

int FaultyFileSystem::syncDescriptor(FileCall call, int fd) {
    const std::string path = pathOf(fd);
    if (const int error = check(call, {path})) return error;
    bool tracking = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        tracking = tracking_;
        // With tracking, a sync never reaches the disk. A file-system sync makes all pending name
        // changes and every tracked size durable. A directory sync does so for that directory's
        // name changes. A file sync records the size only of a file created while tracking.
        if (tracking_) {
            FileStatus status;
            if (inner_.status(fd, status) != 0) return EIO;
            if (call == FileCall::SyncFileSystem) {
                changes_.clear();
                for (auto& [name, size] : durableSizes_) {
                    FileStatus file;
                    if (inner_.pathStatus(name, false, file) == 0) size = file.size;
                }
            } else if (status.type == Ulmaro::Platform::FileType::Directory) {
                const std::string directory = normal(path);
                changes_.erase(std::remove_if(changes_.begin(), changes_.end(),
                                              [&](const NameChange& change) { return change.directory == directory; }),
                               changes_.end());
            } else if (durableSizes_.count(normal(path)) != 0) {
                // For example, a new file with 10 bytes written and synced gets durable size 10.
                // Writing 5 more without another sync leaves it at 10, so losePower cuts the file
                // back to 10 bytes.
                durableSizes_[normal(path)] = status.size;
            }
        }
    }
    // The watcher hears of the sync after it, whether or not tracking is on.
    if (tracking) {
        afterCall(call, {path});
        return 0;
    }
    // Outside the lock: a real sync takes its time.
    const int result = call == FileCall::Sync ? inner_.sync(fd) : inner_.syncFileSystem(fd);
    afterCall(call, {path});
    return result;
}

void FaultyFileSystem::afterCall(FileCall call, const std::vector<std::string>& paths) {
    Watcher watcher;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        watcher = watcher_;
    }
    if (watcher) watcher(call, paths, true);
}

int FaultyFileSystem::sync(int fd) { return syncDescriptor(FileCall::Sync, fd); }

int FaultyFileSystem::syncFileSystem(int fd) { return syncDescriptor(FileCall::SyncFileSystem, fd); }

int FaultyFileSystem::status(int fd, FileStatus& status) {
    if (const int error = checkDescriptor(FileCall::Status, fd)) return error;
    return inner_.status(fd, status);
}

int FaultyFileSystem::lock(int fd) {
    if (const int error = checkDescriptor(FileCall::Lock, fd)) return error;
    return inner_.lock(fd);
}

int FaultyFileSystem::unlock(int fd) {
    if (const int error = checkDescriptor(FileCall::Unlock, fd)) return error;
    return inner_.unlock(fd);
}

int FaultyFileSystem::setPermissions(int fd, uint32_t permissions) {
    if (const int error = checkDescriptor(FileCall::SetPermissions, fd)) return error;
    return inner_.setPermissions(fd, permissions);
}

int FaultyFileSystem::setTimes(int fd, const FileTime& accessed, const FileTime& modified) {
    if (const int error = checkDescriptor(FileCall::SetTimes, fd)) return error;
    return inner_.setTimes(fd, accessed, modified);
}

int FaultyFileSystem::pathStatus(const std::string& path, bool followLinks, FileStatus& status) {
    if (const int error = check(FileCall::PathStatus, {path})) return error;
    return inner_.pathStatus(path, followLinks, status);
}

int FaultyFileSystem::checkReadable(const std::string& path) {
    if (const int error = check(FileCall::CheckReadable, {path})) return error;
    return inner_.checkReadable(path);
}

int FaultyFileSystem::checkWritable(const std::string& path) {
    if (const int error = check(FileCall::CheckWritable, {path})) return error;
    return inner_.checkWritable(path);
}

int FaultyFileSystem::renamePaths(const std::string& from, const std::string& to,
                                   const std::function<int()>& inner) {
    // Both names are checked, so a rule's path part may match either side.
    if (const int error = check(FileCall::Rename, {from, to})) return error;
    const int result = inner();
    if (result == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        // The old name is kept so losePower can move the file back, and a tracked file's durable
        // size moves to the new name.
        noteChange(NameChange{NameChange::Rename, "", normal(to), normal(from), ""});
        const auto moved = durableSizes_.find(normal(from));
        if (moved != durableSizes_.end()) {
            durableSizes_[normal(to)] = moved->second;
            durableSizes_.erase(moved);
        }
    }
    // The watcher is told even when the real rename failed; an injected error returns before this
    // point.
    afterCall(FileCall::Rename, {from, to});
    return result;
}

int FaultyFileSystem::rename(const std::string& from, const std::string& to, bool replace) {
    return renamePaths(from, to, [&] { return inner_.rename(from, to, replace); });
}

int FaultyFileSystem::renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) {
    return renamePaths(pathIn(directoryFd, from), pathIn(directoryFd, to),
                       [&] { return inner_.renameAt(directoryFd, from, to, replace); });
}

int FaultyFileSystem::removePath(const std::string& path, const std::function<int()>& inner) {
    if (const int error = check(FileCall::Remove, {path})) return error;
    std::string content;
    bool tracking = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        tracking = tracking_;
    }
    // What a power loss would bring back: the durable part of the content.
    if (tracking && readThrough(inner_, path, content)) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto durable = durableSizes_.find(normal(path));
        // An untracked file keeps all its content. A tracked one keeps only its durable bytes, so
        // a file created and removed before any sync comes back empty.
        if (durable != durableSizes_.end()) content.resize(std::min<size_t>(content.size(), durable->second));
    }
    const int result = inner();
    if (result == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        noteChange(NameChange{NameChange::Remove, "", normal(path), "", content});
        durableSizes_.erase(normal(path));
    }
    return result;
}

int FaultyFileSystem::remove(const std::string& path) {
    return removePath(path, [&] { return inner_.remove(path); });
}

int FaultyFileSystem::removeAt(int directoryFd, const std::string& name) {
    return removePath(pathIn(directoryFd, name), [&] { return inner_.removeAt(directoryFd, name); });
}

void FaultyFileSystem::trackDurability() {
    std::lock_guard<std::mutex> guard(mutex_);
    tracking_ = true;
}

void FaultyFileSystem::cutPowerAfter(int calls) {
    std::lock_guard<std::mutex> guard(mutex_);
    callsBeforeCut_ = calls;
}

bool FaultyFileSystem::powerIsOff() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return powerOff_;
}

void FaultyFileSystem::losePower() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The power goes off first, so every later call through this double fails with EIO. The
    // undoing below calls inner_ directly.
    powerOff_ = true;
    // Changes are undone newest first. A file created and then renamed is therefore moved back
    // before its creation is undone, and it ends removed.
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        FileStatus status;
        switch (change->kind) {
            case NameChange::Create:
                inner_.remove(change->path);
                durableSizes_.erase(change->path);
                break;
            case NameChange::Rename:
                // A rename is undone only if the new name still exists, and it replaces whatever
                // holds the old name.
                if (inner_.pathStatus(change->path, false, status) != 0) break;
                inner_.rename(change->path, change->from, true);
                if (durableSizes_.count(change->path) != 0) {
                    durableSizes_[change->from] = durableSizes_[change->path];
                    durableSizes_.erase(change->path);
                }
                break;
            case NameChange::Remove: {
                int fd = -1;
                const uint32_t flags = Ulmaro::Platform::kOpenWrite | Ulmaro::Platform::kOpenCreate |
                                       Ulmaro::Platform::kOpenTruncate;
                // A removed file is written back with mode 0644 and its saved content; if it
                // cannot be opened, it stays gone.
                if (inner_.open(change->path, flags, 0644, fd) != 0) break;
                size_t written = 0;
                inner_.write(fd, change->content.data(), change->content.size(), written);
                inner_.close(fd);
                break;
            }
        }
    }
    changes_.clear();
    // Every tracked file still present is cut to its durable size. Files that no longer exist fail
    // the open and are skipped.
    for (const auto& [path, size] : durableSizes_) {
        int fd = -1;
        if (inner_.open(path, Ulmaro::Platform::kOpenWrite, 0, fd) != 0) continue;
        inner_.truncate(fd, size);
        inner_.close(fd);
    }
    durableSizes_.clear();
}

int FaultyFileSystem::makeDirectory(const std::string& path, uint32_t permissions) {
    if (const int error = check(FileCall::MakeDirectory, {path})) return error;
    return inner_.makeDirectory(path, permissions);
}

int FaultyFileSystem::removeDirectory(const std::string& path) {
    if (const int error = check(FileCall::RemoveDirectory, {path})) return error;
    return inner_.removeDirectory(path);
}

int FaultyFileSystem::changePermissions(const std::string& path, uint32_t permissions) {
    if (const int error = check(FileCall::ChangePermissions, {path})) return error;
    return inner_.changePermissions(path, permissions);
}

int FaultyFileSystem::listDirectory(const std::string& path, std::vector<DirectoryItem>& items) {
    // Emptied first, so a refused call leaves no stale entries behind.
    items.clear();
    if (const int error = check(FileCall::ListDirectory, {path})) return error;
    return inner_.listDirectory(path, items);
}

int FaultyFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    if (const int error = check(FileCall::FreeSpace, {path})) return error;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The newest matching setting wins. With none, the real free space is asked of inner_.
        for (auto chosen = freeSpace_.rbegin(); chosen != freeSpace_.rend(); ++chosen) {
            if (chosen->first.empty() || path.find(chosen->first) != std::string::npos) {
                bytes = chosen->second;
                return 0;
            }
        }
    }
    return inner_.freeSpace(path, bytes);
}

int FaultyFileSystem::currentDirectory(std::string& path) {
    // With no path, a rule for this call matches only if its path part is empty.
    if (const int error = check(FileCall::CurrentDirectory, {})) return error;
    return inner_.currentDirectory(path);
}

}  // namespace UlmaroTest
