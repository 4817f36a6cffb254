#include "support/FaultyFileSystem.h"

#include <algorithm>

namespace UlmaroTest {

using Ulmaro::Platform::DirectoryItem;
using Ulmaro::Platform::FileStatus;
using Ulmaro::Platform::FileTime;
using Ulmaro::Platform::Whence;

namespace {

bool matches(const std::string& pathPart, const std::vector<std::string>& paths) {
    if (pathPart.empty()) return true;
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return path.find(pathPart) != std::string::npos; });
}

}  // namespace

FaultyFileSystem::FaultyFileSystem()
    : inner_(Ulmaro::Platform::currentFileSystem()), previous_(Ulmaro::Platform::installFileSystem(this)) {}

FaultyFileSystem::~FaultyFileSystem() { Ulmaro::Platform::installFileSystem(previous_); }

void FaultyFileSystem::fail(FileCall call, int error, const std::string& pathPart, int times, int skip) {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.push_back(Rule{call, pathPart, error, skip, times, nullptr});
}

void FaultyFileSystem::before(FileCall call, const std::string& pathPart, std::function<void()> action, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.push_back(Rule{call, pathPart, 0, 0, times, std::move(action)});
}

void FaultyFileSystem::setFreeSpace(uint64_t bytes, const std::string& pathPart) {
    std::lock_guard<std::mutex> guard(mutex_);
    freeSpace_.emplace_back(pathPart, bytes);
}

void FaultyFileSystem::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.clear();
    freeSpace_.clear();
}

int FaultyFileSystem::count(FileCall call, const std::string& pathPart) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& seen) {
        return seen.call == call && matches(pathPart, seen.paths);
    }));
}

int FaultyFileSystem::check(FileCall call, const std::vector<std::string>& paths) {
    std::vector<std::function<void()>> actions;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(Seen{call, paths});
        for (Rule& rule : rules_) {
            if (rule.call != call || rule.times == 0 || !matches(rule.pathPart, paths)) continue;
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
    }
    for (const auto& action : actions) action();
    return error;
}

int FaultyFileSystem::checkDescriptor(FileCall call, int fd) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = descriptors_.find(fd);
        if (found != descriptors_.end()) path = found->second;
    }
    return check(call, {path});
}

int FaultyFileSystem::open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) {
    if (const int error = check(FileCall::Open, {path})) return error;
    const int result = inner_.open(path, flags, permissions, fd);
    if (result == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        descriptors_[fd] = path;
    }
    return result;
}

int FaultyFileSystem::close(int fd) {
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

int FaultyFileSystem::sync(int fd) {
    if (const int error = checkDescriptor(FileCall::Sync, fd)) return error;
    return inner_.sync(fd);
}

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

int FaultyFileSystem::rename(const std::string& from, const std::string& to, bool replace) {
    if (const int error = check(FileCall::Rename, {from, to})) return error;
    return inner_.rename(from, to, replace);
}

int FaultyFileSystem::remove(const std::string& path) {
    if (const int error = check(FileCall::Remove, {path})) return error;
    return inner_.remove(path);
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
    items.clear();
    if (const int error = check(FileCall::ListDirectory, {path})) return error;
    return inner_.listDirectory(path, items);
}

int FaultyFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    if (const int error = check(FileCall::FreeSpace, {path})) return error;
    {
        std::lock_guard<std::mutex> guard(mutex_);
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
    if (const int error = check(FileCall::CurrentDirectory, {})) return error;
    return inner_.currentDirectory(path);
}

}  // namespace UlmaroTest
