/*
 * Checks names from outside before they become part of a path. isPlainComponent accepts a single
 * name only. below joins a relative name to a directory, makes both canonical and keeps the result
 * only when it lies strictly under that directory. The two type checks ask the platform file
 * system for the path's status.
 */
#include "server/SafePath.h"

#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

namespace {

bool hasType(const std::string& path, Platform::FileType type) {
    Platform::FileStatus status;
    // An empty path is false without a file-system call; a nonzero status result also counts as
    // "not this type".
    return !path.empty() && Platform::currentFileSystem().pathStatus(path, true, status) == 0 && status.type == type;
}

}  // namespace

bool SafePath::isPlainComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

std::string SafePath::below(const std::string& directory, const std::string& relative) {
    // A relative name that starts with a separator is refused here, before any joining.
    if (directory.empty() || relative.empty() || relative.front() == '/' || relative.front() == '\\') return {};
    if (relative.find('\0') != std::string::npos) return {};
    std::string base = directory;
    // The base gets its separator after canonicalisation, so the prefix test matches whole
    // components: "/srv/in/" is not a prefix of "/srv/incoming/x".
    FileUtils::canonicalPath(base);
    FileUtils::appendSeparator(base);
    std::string path = directory;
    FileUtils::appendSeparator(path);
    path += relative;
    FileUtils::canonicalPath(path);
    // A result no longer than the base, such as the directory itself, fails the size test. A ".."
    // escape such as "/srv/in" + "../etc" becoming "/srv/etc" fails the prefix test.
    if (path.size() <= base.size() || !startsWith(path, base)) return {};
    return path;
}

bool SafePath::isRegularFile(const std::string& path) { return hasType(path, Platform::FileType::Regular); }

bool SafePath::isDirectory(const std::string& path) { return hasType(path, Platform::FileType::Directory); }

}  // namespace Ulmaro
