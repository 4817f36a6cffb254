/*
 * Keeps a whole file tree in memory behind the platform file-system calls and returns errno values
 * the way the system calls do. Nodes form a tree of shared pointers from the root, and each node
 * holds a weak pointer to its parent. Descriptors map numbers to Open records that keep their node
 * alive, so a removed file stays usable through them and still counts toward capacity. Calls that
 * touch the tree or the descriptors take the one mutex, either directly or through another public
 * call, and the private helpers assume it is held. Path calls go through resolveParent and find,
 * which split a path into the directory to act in and the last name.
 */
#include "support/MemoryFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace UlmaroTest {

using Ulmaro::Platform::DirectoryItem;
using Ulmaro::Platform::FileStatus;
using Ulmaro::Platform::FileTime;
using Ulmaro::Platform::FileType;
using Ulmaro::Platform::Whence;
namespace Platform = Ulmaro::Platform;

namespace {

// Far above any descriptor the process can hold.
constexpr int kFirstDescriptor = 1 << 28;
// The volume's device number, beside no real one.
constexpr uint64_t kDevice = 0x6d656d00;

// Splits on both '/' and '\\' and drops empty parts, so "//a/./b/" gives {"a", ".", "b"}; "." and
// ".." are kept for resolveParent to step through.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool isAbsolute(const std::string& path) { return !path.empty() && (path[0] == '/' || path[0] == '\\'); }

// A trailing separator marks a path that must name a directory; openIn and pathStatus reject it on
// a regular file.
bool endsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

// One file or directory: a directory keeps its children in a map by name, and a regular file keeps
// its bytes in data.
struct MemoryFileSystem::Node {
    FileType type = FileType::Regular;
    std::string data;
    std::map<std::string, std::shared_ptr<Node>> children;
    // Weak, so the tree has no ownership cycle; removal and replacement reset it, and usedBytes
    // takes an expired parent to mean the node has no name left.
    std::weak_ptr<Node> parent;
    uint32_t permissions = 0644;
    // Unique per node, drawn from nextInode_; the root takes the first value.
    uint64_t inode = 0;
    FileTime accessed;
    FileTime modified;
    FileTime created;
    // The descriptor that holds its lock (0: none).
    int lockedBy = 0;
};

// One descriptor's view of a node: each descriptor has its own position, even when two share a
// node.
struct MemoryFileSystem::Open {
    std::shared_ptr<Node> node;
    uint64_t position = 0;
    bool readable = false;
    bool writable = false;
    bool append = false;
};

// capacity is the most that usedBytes may reach through write and truncate.
MemoryFileSystem::MemoryFileSystem(uint64_t capacity)
    : capacity_(capacity), root_(std::make_shared<Node>()), nextDescriptor_(kFirstDescriptor) {
    root_->type = FileType::Directory;
    root_->permissions = 0755;
    root_->inode = nextInode_++;
}

MemoryFileSystem::~MemoryFileSystem() = default;

// Each change advances changes_ by one and stamps it as both modified and accessed. After three
// changes, the next touched node reads 4, so times order changes without reading a clock.
void MemoryFileSystem::touch(Node& node) {
    node.modified = FileTime{++changes_, 0};
    node.accessed = node.modified;
}

void MemoryFileSystem::fillStatus(const Node& node, FileStatus& status) const {
    status = FileStatus();
    status.type = node.type;
    // Directories report a fixed size of 4096; files report the length of their data.
    status.size = node.type == FileType::Directory ? 4096 : node.data.size();
    status.permissions = node.permissions;
    status.device = kDevice;
    status.inode = node.inode;
    status.accessed = node.accessed;
    status.modified = node.modified;
    status.created = node.created;
}

// Walks the whole tree and adds up file bytes, then adds nodes reached only through descriptors.
uint64_t MemoryFileSystem::usedBytes() const {
    uint64_t used = 0;
    const std::function<void(const Node&)> add = [&](const Node& node) {
        used += node.data.size();
        for (const auto& [name, child] : node.children) add(*child);
    };
    add(*root_);
    // Files open but no longer named still hold their bytes.
    for (const auto& [fd, open] : open_) {
        // The root has no parent but was already counted by the walk, so it is left out here.
        if (open->node->parent.expired() && open->node != root_) used += open->node->data.size();
    }
    return used;
}

// Steps through every component but the last; each must name an existing directory, or the result
// is ENOENT or ENOTDIR. The last component is left in place.name. When it is "." or "..", it is
// stepped instead, so place names the directory itself with an empty name. With a and b as
// directories, "/a/b/c" gives parent b and name "c", while "/a/.." and "/" give the root with name
// "".
int MemoryFileSystem::resolveParent(const std::shared_ptr<Node>& start, const std::string& path, Place& place) {
    if (path.empty()) return ENOENT;
    // Relative paths start at start, which is the root for the plain calls and the descriptor's
    // directory for the At calls.
    std::shared_ptr<Node> at = isAbsolute(path) ? root_ : start;
    const std::vector<std::string> parts = componentsOf(path);
    const auto step = [&](const std::string& part) {
        if (part == ".") return 0;
        if (part == "..") {
            // ".." at the root has no parent to lock, so the walk stays at the root.
            const std::shared_ptr<Node> up = at->parent.lock();
            if (up) at = up;
            return 0;
        }
        const auto child = at->children.find(part);
        if (child == at->children.end()) return ENOENT;
        if (child->second->type != FileType::Directory) return ENOTDIR;
        at = child->second;
        return 0;
    };
    // i + 1 < size stops before the last part, and it runs no steps when there are no parts.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (const int error = step(parts[i]); error != 0) return error;
    }
    place.name.clear();
    if (!parts.empty()) {
        const std::string& last = parts.back();
        if (last == "." || last == "..") {
            if (const int error = step(last); error != 0) return error;
        } else {
            place.name = last;
        }
    }
    place.parent = at;
    return 0;
}

// An empty name stands for the directory itself; otherwise the result is the named child, or null
// when there is none.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::find(const Place& place) const {
    if (place.name.empty()) return place.parent;
    const auto child = place.parent->children.find(place.name);
    return child == place.parent->children.end() ? nullptr : child->second;
}

// Gives the At calls their starting directory: EBADF when the descriptor is unknown, and ENOTDIR
// when it is open on a file.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::startOf(int directoryFd, int& error) {
    error = 0;
    Open* open = descriptor(directoryFd);
    if (open == nullptr) {
        error = EBADF;
        return nullptr;
    }
    if (open->node->type != FileType::Directory) {
        error = ENOTDIR;
        return nullptr;
    }
    return open->node;
}

// Callers rule out an existing entry and an empty name first. The node is linked under the parent
// with masked permissions, created takes the same stamp as modified, and the parent is touched
// because its listing changed.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::makeNode(const Place& place, FileType type,
                                                                   uint32_t permissions) {
    auto node = std::make_shared<Node>();
    node->type = type;
    node->permissions = permissions & 07777;
    node->inode = nextInode_++;
    node->parent = place.parent;
    touch(*node);
    node->created = node->modified;
    place.parent->children[place.name] = node;
    touch(*place.parent);
    return node;
}

MemoryFileSystem::Open* MemoryFileSystem::descriptor(int fd) {
    const auto found = open_.find(fd);
    return found == open_.end() ? nullptr : found->second.get();
}

// For an existing node, kOpenCreate with kOpenExclusive gives EEXIST, and kOpenTruncate empties
// the data only when writing. A missing node is made only with kOpenCreate, and always as a
// regular file.
int MemoryFileSystem::openIn(const std::shared_ptr<Node>& start, const std::string& path, uint32_t flags,
                             uint32_t permissions, int& fd) {
    fd = -1;
    Place place;
    if (const int error = resolveParent(start, path, place); error != 0) return error;
    std::shared_ptr<Node> node = find(place);
    const bool wantsDirectory = (flags & Platform::kOpenDirectory) != 0;
    // kOpenDirectory overrides kOpenWrite, so a directory descriptor is never writable.
    const bool writes = !wantsDirectory && (flags & Platform::kOpenWrite) != 0;
    if (node) {
        if ((flags & Platform::kOpenCreate) != 0 && (flags & Platform::kOpenExclusive) != 0) return EEXIST;
        if (wantsDirectory && node->type != FileType::Directory) return ENOTDIR;
        if (writes && node->type == FileType::Directory) return EISDIR;
        // A trailing separator, as in "file/", cannot name a regular file.
        if (node->type == FileType::Regular && endsWithSeparator(path)) return ENOTDIR;
        if (writes && (flags & Platform::kOpenTruncate) != 0) {
            node->data.clear();
            touch(*node);
        }
    } else {
        if ((flags & Platform::kOpenCreate) == 0 || wantsDirectory) return ENOENT;
        // A path such as "/" or "dir/" cannot be created as a file.
        if (place.name.empty() || endsWithSeparator(path)) return EISDIR;
        node = makeNode(place, FileType::Regular, permissions);
    }
    auto open = std::make_unique<Open>();
    open->node = node;
    // A descriptor that does not write is always readable. kOpenWrite alone gives a write-only
    // descriptor; adding kOpenRead makes it both readable and writable.
    open->readable = wantsDirectory || (flags & Platform::kOpenRead) != 0 || !writes;
    open->writable = writes;
    open->append = (flags & Platform::kOpenAppend) != 0;
    // Numbers only increase, so a closed number is never handed out again.
    fd = nextDescriptor_++;
    open_[fd] = std::move(open);
    return 0;
}

int MemoryFileSystem::open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    return openIn(root_, path, flags, permissions, fd);
}

int MemoryFileSystem::openAt(int directoryFd, const std::string& name, uint32_t flags, uint32_t permissions,
                             int& fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const std::shared_ptr<Node> start = startOf(directoryFd, error);
    if (!start) return error;
    return openIn(start, name, flags, permissions, fd);
}

int MemoryFileSystem::close(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = open_.find(fd);
    if (found == open_.end()) return EBADF;
    // Closing releases a lock held through this descriptor; the node itself lives on while the
    // tree or another descriptor holds it.
    if (found->second->node->lockedBy == fd) found->second->node->lockedBy = 0;
    open_.erase(found);
    return 0;
}

// Reads from the descriptor's position and stops short at the end of the data. With 10 bytes,
// position 8 and count 5, got is 2; at or past the end, got is 0 with no error.
int MemoryFileSystem::read(int fd, void* buffer, size_t count, size_t& got) {
    std::lock_guard<std::mutex> hold(mutex_);
    got = 0;
    Open* open = descriptor(fd);
    if (open == nullptr || !open->readable) return EBADF;
    if (open->node->type == FileType::Directory) return EISDIR;
    const std::string& data = open->node->data;
    if (open->position < data.size()) {
        got = std::min<uint64_t>(count, data.size() - open->position);
        std::memcpy(buffer, data.data() + open->position, got);
        open->position += got;
    }
    return 0;
}

int MemoryFileSystem::write(int fd, const void* buffer, size_t count, size_t& written) {
    std::lock_guard<std::mutex> hold(mutex_);
    written = 0;
    Open* open = descriptor(fd);
    if (open == nullptr || !open->writable) return EBADF;
    std::string& data = open->node->data;
    // In append mode, every write first moves to the current end, even after a seek.
    if (open->append) open->position = data.size();
    const uint64_t end = open->position + count;
    // Only growth is checked against capacity. With capacity 100, 95 bytes used and a 10-byte
    // file, writing 8 bytes at position 6 ends at 14 and adds 4, giving 99, which fits.
    // Overwriting inside the data always fits.
    if (end > data.size() && usedBytes() + (end - data.size()) > capacity_) return ENOSPC;
    // Writing after a seek past the end fills the gap with zero bytes.
    if (end > data.size()) data.resize(end);
    std::memcpy(data.data() + open->position, buffer, count);
    open->position = end;
    written = count;
    touch(*open->node);
    return 0;
}

int MemoryFileSystem::seek(int fd, int64_t offset, Whence whence, int64_t& position) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    // Positions past the end are allowed; only a negative result is rejected.
    const int64_t base = whence == Whence::Begin     ? 0
                         : whence == Whence::Current ? static_cast<int64_t>(open->position)
                                                     : static_cast<int64_t>(open->node->data.size());
    if (base + offset < 0) return EINVAL;
    open->position = static_cast<uint64_t>(base + offset);
    position = base + offset;
    return 0;
}

// Needs a writable descriptor. Shrinking always succeeds, while growing is checked against
// capacity and fills with zero bytes.
int MemoryFileSystem::truncate(int fd, uint64_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr || !open->writable) return EBADF;
    std::string& data = open->node->data;
    if (size > data.size() && usedBytes() + (size - data.size()) > capacity_) return ENOSPC;
    data.resize(size);
    touch(*open->node);
    return 0;
}

int MemoryFileSystem::sync(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (descriptor(fd) == nullptr) return EBADF;
    // Nothing is flushed; the call is only counted, and syncs() reads the count.
    ++syncs_;
    return 0;
}

int MemoryFileSystem::syncFileSystem(int fd) { return sync(fd); }

int MemoryFileSystem::status(int fd, FileStatus& status) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    fillStatus(*open->node, status);
    return 0;
}

int MemoryFileSystem::lock(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    // One descriptor per node may hold the lock. The holder may lock again, and any other
    // descriptor gets EWOULDBLOCK at once instead of waiting.
    if (open->node->lockedBy != 0 && open->node->lockedBy != fd) return EWOULDBLOCK;
    open->node->lockedBy = fd;
    return 0;
}

int MemoryFileSystem::unlock(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    // Only the holder can release the lock; unlocking from any other descriptor succeeds without
    // changing anything.
    if (open->node->lockedBy == fd) open->node->lockedBy = 0;
    return 0;
}

int MemoryFileSystem::setPermissions(int fd, uint32_t permissions) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    open->node->permissions = permissions & 07777;
    return 0;
}

int MemoryFileSystem::setTimes(int fd, const FileTime& accessed, const FileTime& modified) {
    std::lock_guard<std::mutex> hold(mutex_);
    Open* open = descriptor(fd);
    if (open == nullptr) return EBADF;
    // Takes the given times as they are, outside the change counter.
    open->node->accessed = accessed;
    open->node->modified = modified;
    return 0;
}

// Both sides are resolved before anything changes, so a failure leaves the tree untouched.
int MemoryFileSystem::renameIn(const std::shared_ptr<Node>& fromStart, const std::string& from,
                               const std::shared_ptr<Node>& toStart, const std::string& to, bool replace) {
    Place source;
    Place target;
    if (const int error = resolveParent(fromStart, from, source); error != 0) return error;
    if (const int error = resolveParent(toStart, to, target); error != 0) return error;
    const std::shared_ptr<Node> node = find(source);
    if (!node) return ENOENT;
    // Neither side may name a directory by itself, as "/" or "a/.." do.
    if (source.name.empty() || target.name.empty()) return EBUSY;
    // A directory cannot go below itself.
    for (std::shared_ptr<Node> up = target.parent; up; up = up->parent.lock()) {
        if (up == node) return EINVAL;
        if (up == root_) break;
    }
    const std::shared_ptr<Node> existing = find(target);
    // Renaming an entry onto itself succeeds without changing anything.
    if (existing == node) return 0;
    if (existing) {
        if (!replace) return EEXIST;
        if (existing->type == FileType::Directory && node->type != FileType::Directory) return EISDIR;
        if (existing->type != FileType::Directory && node->type == FileType::Directory) return ENOTDIR;
        if (existing->type == FileType::Directory && !existing->children.empty()) return ENOTEMPTY;
        // Unlinks the replaced node, so that a descriptor still open on it keeps its bytes counted
        // by usedBytes.
        existing->parent.reset();
    }
    // The source entry is erased before the target is set, so a rename within one directory leaves
    // only the new name.
    source.parent->children.erase(source.name);
    target.parent->children[target.name] = node;
    node->parent = target.parent;
    touch(*source.parent);
    touch(*target.parent);
    return 0;
}

int MemoryFileSystem::rename(const std::string& from, const std::string& to, bool replace) {
    std::lock_guard<std::mutex> hold(mutex_);
    return renameIn(root_, from, root_, to, replace);
}

int MemoryFileSystem::renameAt(int directoryFd, const std::string& from, const std::string& to, bool replace) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const std::shared_ptr<Node> start = startOf(directoryFd, error);
    if (!start) return error;
    return renameIn(start, from, start, to, replace);
}

// Removes files only; directories give EISDIR and go through removeDirectory.
int MemoryFileSystem::removeIn(const std::shared_ptr<Node>& start, const std::string& path) {
    Place place;
    if (const int error = resolveParent(start, path, place); error != 0) return error;
    const std::shared_ptr<Node> node = find(place);
    if (!node) return ENOENT;
    if (node->type == FileType::Directory) return EISDIR;
    node->parent.reset();
    place.parent->children.erase(place.name);
    touch(*place.parent);
    return 0;
}

int MemoryFileSystem::remove(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    return removeIn(root_, path);
}

int MemoryFileSystem::removeAt(int directoryFd, const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    int error = 0;
    const std::shared_ptr<Node> start = startOf(directoryFd, error);
    if (!start) return error;
    return removeIn(start, name);
}

// No node is ever made as a link here, so followLinks changes nothing.
int MemoryFileSystem::pathStatus(const std::string& path, bool /*followLinks*/, FileStatus& status) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    const std::shared_ptr<Node> node = find(place);
    if (!node) return ENOENT;
    if (node->type != FileType::Directory && endsWithSeparator(path)) return ENOTDIR;
    fillStatus(*node, status);
    return 0;
}

// Succeeds whenever pathStatus finds the path; permission bits are not consulted.
int MemoryFileSystem::checkReadable(const std::string& path) {
    FileStatus status;
    return pathStatus(path, true, status);
}

int MemoryFileSystem::checkWritable(const std::string& path) {
    FileStatus status;
    return pathStatus(path, true, status);
}

int MemoryFileSystem::makeDirectory(const std::string& path, uint32_t permissions) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    // Also gives EEXIST for "/" and for paths ending in "." or "..", because find returns the
    // directory itself.
    if (find(place)) return EEXIST;
    makeNode(place, FileType::Directory, permissions);
    return 0;
}

int MemoryFileSystem::removeDirectory(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    const std::shared_ptr<Node> node = find(place);
    if (!node) return ENOENT;
    if (node->type != FileType::Directory) return ENOTDIR;
    // The root and paths that resolve to a directory by "." or ".." give EBUSY.
    if (place.name.empty()) return EBUSY;
    if (!node->children.empty()) return ENOTEMPTY;
    node->parent.reset();
    place.parent->children.erase(place.name);
    touch(*place.parent);
    return 0;
}

int MemoryFileSystem::changePermissions(const std::string& path, uint32_t permissions) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    const std::shared_ptr<Node> node = find(place);
    if (!node) return ENOENT;
    node->permissions = permissions & 07777;
    return 0;
}

int MemoryFileSystem::listDirectory(const std::string& path, std::vector<DirectoryItem>& items) {
    std::lock_guard<std::mutex> hold(mutex_);
    items.clear();
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    const std::shared_ptr<Node> node = find(place);
    if (!node) return ENOENT;
    if (node->type != FileType::Directory) return ENOTDIR;
    // "." and ".." come first, then the children.
    items.push_back(DirectoryItem{".", true});
    items.push_back(DirectoryItem{"..", true});
    // The children's map is in byte order already.
    for (const auto& [name, child] : node->children) {
        items.push_back(DirectoryItem{name, child->type == FileType::Directory});
    }
    return 0;
}

int MemoryFileSystem::freeSpace(const std::string& path, uint64_t& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (const int error = resolveParent(root_, path, place); error != 0) return error;
    if (!find(place)) return ENOENT;
    const uint64_t used = usedBytes();
    // Space is counted for the whole volume, whatever path is given, and is floored at zero.
    bytes = used < capacity_ ? capacity_ - used : 0;
    return 0;
}

int MemoryFileSystem::currentDirectory(std::string& path) {
    // Always "/", which matches open resolving relative paths from the root.
    path = "/";
    return 0;
}

// Makes each prefix in turn and ignores the results: "a/b" makes "/a" and then "/a/b", always from
// the root, and a prefix that already exists is left as it is.
void MemoryFileSystem::makeDirectories(const std::string& path) {
    std::string prefix;
    for (const std::string& part : componentsOf(path)) {
        prefix += "/" + part;
        makeDirectory(prefix, 0755);
    }
}

// Reads content directly from the tree without a descriptor; directories and missing paths give
// false.
bool MemoryFileSystem::readFile(const std::string& path, std::string& content) {
    std::lock_guard<std::mutex> hold(mutex_);
    Place place;
    if (resolveParent(root_, path, place) != 0) return false;
    const std::shared_ptr<Node> node = find(place);
    if (!node || node->type != FileType::Regular) return false;
    content = node->data;
    return true;
}

// Goes through open, write and close, so the capacity checks and change stamps apply. It returns
// false on ENOSPC or a short write, and the descriptor is closed in both cases.
bool MemoryFileSystem::writeFile(const std::string& path, const std::string& content) {
    int fd = -1;
    if (open(path, Ulmaro::Platform::kOpenWrite | Ulmaro::Platform::kOpenCreate | Ulmaro::Platform::kOpenTruncate, 0644,
             fd) != 0) {
        return false;
    }
    size_t written = 0;
    const bool whole = write(fd, content.data(), content.size(), written) == 0 && written == content.size();
    return close(fd) == 0 && whole;
}

// Returns an empty list when the path cannot be listed.
std::vector<std::string> MemoryFileSystem::namesIn(const std::string& path) {
    std::vector<DirectoryItem> items;
    std::vector<std::string> names;
    if (listDirectory(path, items) != 0) return names;
    for (const DirectoryItem& item : items) {
        if (item.name != "." && item.name != "..") names.push_back(item.name);
    }
    return names;
}

// The count of descriptors not yet closed, which a test can compare before and after to find ones
// left open.
size_t MemoryFileSystem::openDescriptors() {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_.size();
}

uint64_t MemoryFileSystem::syncs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return syncs_;
}

}  // namespace UlmaroTest
