#include "platform/NamedLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Environment.h"

namespace Ulmaro::Platform {

namespace {

constexpr const char* kDefaultLockDirectory = "/run/ulmaro";
constexpr const char* kSuffix = ".lock";
// Keeps the file name well below NAME_MAX (255).
constexpr size_t kMaxStem = 200;
constexpr size_t kHashDigits = 16;

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

void appendEscaped(std::string& out, unsigned char c) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%%%02X", c);
    out += buffer;
}

// Creates the directory and its missing parents, readable by the owner only:
// anyone who can open a lock file can flock it and block its holder.
void createDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

int openLockFile(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::string lockDirectory() {
    std::string directory;
    if (!getEnvironmentVariable("ULMARO_LOCK_DIR", directory) || directory.empty()) {
        directory = kDefaultLockDirectory;
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

std::string lockFileName(const std::string& name) {
    std::string stem;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool formsDotDot =
            c == '.' && ((!stem.empty() && stem.back() == '.') || i + 1 == name.size());  // ".lock" follows
        if (c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F || formsDotDot) {
            appendEscaped(stem, c);
        } else {
            stem += static_cast<char>(c);
        }
    }
    if (stem.size() > kMaxStem) {
        char hash[kHashDigits + 1];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
        stem.resize(kMaxStem - kHashDigits - 1);
        stem += '~';
        stem += hash;
    }
    return stem + kSuffix;
}

NamedLock::~NamedLock() { release(); }

bool NamedLock::tryAcquire(const std::string& name) {
    if (fd_ >= 0 || name.empty()) return false;
    const std::string directory = lockDirectory();
    const std::string path = directory + "/" + lockFileName(name);
    int fd = openLockFile(path);
    if (fd < 0 && errno == ENOENT) {
        createDirectories(directory);
        fd = openLockFile(path);
    }
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool NamedLock::release() {
    if (fd_ < 0) return true;
    if (::flock(fd_, LOCK_UN) != 0) return false;
    // Linux frees the descriptor even when close reports an error.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

}  // namespace Ulmaro::Platform
