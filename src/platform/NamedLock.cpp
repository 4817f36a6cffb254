#include "platform/NamedLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Environment.h"
#include "platform/ProcessInfo.h"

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

// The run/ of the program's tree (TREE/bin/PROGRAM), or empty when the
// program lies in none. The program stays where it is: looked at once.
const std::string& treeLockDirectory() {
    static const std::string directory = [] {
        std::string program;
        if (!readProgramPath(program)) return std::string();
        const size_t bin = program.find_last_of('/');
        const size_t tree = bin == std::string::npos || bin == 0 ? std::string::npos : program.find_last_of('/', bin - 1);
        if (tree == std::string::npos || program.compare(tree + 1, bin - tree - 1, "bin") != 0) return std::string();
        const std::string candidate = program.substr(0, tree + 1) + "run";
        struct stat status {};
        return ::stat(candidate.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? candidate : std::string();
    }();
    return directory;
}

// The holder's process id, as the file's whole content: "1234\n".
void writeHolder(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    // Only a note for whoever finds the name taken: a failure changes nothing.
    if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
        static_cast<void>(written);
    }
}

}  // namespace

std::string lockDirectory() {
    std::string directory;
    if (!getEnvironmentVariable("ULMARO_LOCK_DIR", directory) || directory.empty()) {
        directory = treeLockDirectory().empty() ? kDefaultLockDirectory : treeLockDirectory();
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

int64_t lockHolder(const std::string& name) {
    if (name.empty()) return 0;
    const std::string path = lockDirectory() + "/" + lockFileName(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char buffer[24];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return 0;
    int64_t pid = 0;
    for (ssize_t i = 0; i < got && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
        // Bounded: a file of another writer yields no huge number.
        if (pid > INT32_MAX) return 0;
        pid = pid * 10 + (buffer[i] - '0');
    }
    return pid;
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
    writeHolder(fd);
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
