/*
 * Works on path strings by their text alone: it splits them into directory, file name and
 * extension, tidies separators and resolves "." and ".." components. It also builds names for new
 * files from a directory, a prefix, a time stamp, the thread id and a number. canonicalPath runs
 * normalisePath first, so its splitting only has to look for "/". Both name makers share nameBase
 * for the defaults and the fixed front part, and both make their result canonical. Only
 * nameIsTaken looks at the file system.
 */
#include "common/FilePath.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/ThreadId.h"

namespace Ulmaro::FilePath {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// Any directory entry, even a dangling link, takes a name.
bool nameIsTaken(const std::string& path) {
    Platform::FileStatus status;
    return Platform::currentFileSystem().pathStatus(path, false, status) == 0;
}

}  // namespace

bool isPlainFileName(const std::string& name) {
    if (name.empty()) return true;
    // Only the last character is checked for a separator, so "a/b" counts as plain while "a/" does
    // not.
    return name.find_first_of("?*") == std::string::npos && !isSeparator(name.back());
}

size_t normalisePath(std::string& path) {
    if (path.empty()) return 0;
    std::string result;
    result.reserve(path.size());
    // The first character is handled apart from the loop, so a leading separator never merges with
    // the one after it.
    result.push_back(isSeparator(path[0]) ? '/' : path[0]);
    for (size_t i = 1; i < path.size(); ++i) {
        if (!isSeparator(path[i])) {
            result.push_back(path[i]);
        } else if (i == 1 || !isSeparator(path[i - 1])) {
            result.push_back('/');
        }
    }
    path.swap(result);
    return path.size();
}

void stripTrailingSeparators(std::string& path) {
    size_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) --end;
    if (end == 1 && path.size() > 1 && isSeparator(path[0])) {
        path.resize(1);
        return;
    }
    path.resize(end);
}

void appendSeparator(std::string& path) {
    // An empty path stays empty rather than turning into the root "/".
    if (!path.empty() && !isSeparator(path.back())) path.push_back('/');
}

std::string getDirectory(const std::string& path) {
    const size_t separator = lastSeparator(path);
    // The separator is kept: "a/b.txt" gives "a/", and "b.txt" gives "".
    return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

std::string getParentDirectory(const std::string& path) {
    std::string trimmed = path;
    // Only one trailing separator is dropped: "a/b/" gives "a/", but "a/b//" gives "a/b/".
    if (!trimmed.empty() && isSeparator(trimmed.back())) trimmed.pop_back();
    return getDirectory(trimmed);
}

std::string getFileName(const std::string& path) {
    const size_t separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string getExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    // "archive.tar.gz" gives "gz", and "dir.d/file" gives "d/file".
    return dot == std::string::npos ? "" : path.substr(dot + 1);
}

void canonicalPath(std::string& path) {
    if (path.empty()) return;
    normalisePath(path);
    const bool endsInSeparator = path.back() == '/';

    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on "/": "/a/b" gives "", "a", "b", and a trailing "/" adds no empty last part.
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        parts.push_back(path.substr(start, slash - start));
    }
    if (start < path.size()) parts.push_back(path.substr(start));

    // Empty parts only come from a leading separator: they are the root.
    size_t rootParts = 0;
    while (rootParts < parts.size() && parts[rootParts].empty()) ++rootParts;

    std::vector<std::string> kept(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(rootParts));
    size_t climbs = 0;  // leading ".." of a relative path, kept in front
    for (size_t i = rootParts; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".") continue;
        if (part != "..") {
            kept.push_back(part);
        } else if (kept.size() > rootParts + climbs) {
            kept.pop_back();
        } else if (rootParts == 0) {
            // Nothing left to climb out of: the ".." stays.
            kept.push_back(part);
            ++climbs;
        }
        // A ".." at the root goes nowhere.
    }

    std::string result;
    // Each root part is empty, so it contributes a bare "/". This is how "/.." comes out as "/".
    for (const std::string& part : kept) result += part + "/";
    const bool lastIsRoot = kept.size() == rootParts;
    // The trailing "/" added by the loop is removed unless the input ended in one or only the root
    // is left. For example, "a/./b" gives "a/b".
    if (!endsInSeparator && !lastIsRoot && !result.empty()) result.pop_back();
    path.swap(result);
}

namespace {

// "<directory>/<prefix>-<stamp>-<thread id>-", with the defaults.
std::string nameBase(std::string& directory, std::string& prefix, std::string& suffix) {
    // The defaults are written back into the caller's copies, so makeTempFileName's loop uses the
    // default suffix too.
    if (directory.empty()) directory = "/tmp";
    if (prefix.empty()) prefix = "data";
    if (suffix.empty()) suffix = ".temp";
    const DateTimeFields now = DateTime().getFields();
    // The fields are joined without padding, so the stamp's length varies with the values.
    const std::string stamp = std::to_string(now.year) + std::to_string(now.month) + std::to_string(now.day) +
                              std::to_string(now.hour) + std::to_string(now.minute) + std::to_string(now.second);
    // The thread id separates names made by different threads within the same second.
    return directory + "/" + prefix + "-" + stamp + "-" + std::to_string(Platform::currentThreadId()) + "-";
}

}  // namespace

std::string makeTempFileName(std::string directory, std::string prefix, std::string suffix) {
    const std::string base = nameBase(directory, prefix, suffix);
    // The loop has no upper bound and stops at the first n for which no directory entry exists.
    for (uint64_t n = 0;; ++n) {
        std::string candidate = base + std::to_string(n) + suffix;
        if (nameIsTaken(candidate)) continue;
        // canonicalPath collapses the doubled separator that appears when the directory already
        // ends in one: "/tmp/" becomes "/tmp/data-…".
        canonicalPath(candidate);
        return candidate;
    }
}

std::string makeUniqueFileName(std::string directory, std::string prefix, std::string suffix) {
    // A single counter serves every call in every thread. The atomic post-increment hands each
    // call its own n.
    static std::atomic<uint64_t> counter{0};
    std::string name = nameBase(directory, prefix, suffix) + std::to_string(counter++) + suffix;
    canonicalPath(name);
    return name;
}

}  // namespace Ulmaro::FilePath
