/*
 * Wraps FileOps calls so that every failure becomes false, 0 or the fields of DateTime(0).
 * removeFile adds handling for read-only files, isText checks for control bytes, and
 * makeDirectories creates missing directories recursively. The forms without a file system use
 * FileOps' own overloads, except removeFile, which takes the process's file system from
 * PlatformServices.
 */
#include "common/FileUtils.h"

#include <string>

#include "common/DateTime.h"
#include "common/FileOps.h"
#include "platform/PlatformServices.h"

namespace Ulmaro::FileUtils {

bool moveFile(const std::string& source, const std::string& target, bool replace) {
    return FileOps::move(source, target, replace);
}

bool copyFile(const std::string& source, const std::string& target, bool overwrite) {
    return FileOps::copy(source, target, overwrite);
}

bool copyFile(Platform::FileSystem& fs, const std::string& source, const std::string& target, bool overwrite) {
    return FileOps::copy(fs, source, target, overwrite);
}

bool makeDirectory(const std::string& path) { return FileOps::makeDirectory(path); }

bool makeDirectory(Platform::FileSystem& fs, const std::string& path) { return FileOps::makeDirectory(fs, path); }

uint64_t getFreeSpace(const std::string& path) {
    uint64_t bytes = 0;
    // 0 means both "no free space" and "could not be read".
    return FileOps::getFreeSpace(path, bytes) ? bytes : 0;
}

uint64_t getFileSize(const std::string& path) {
    FileInfo info;
    return FileOps::getFileInfo(path, info) ? info.size : 0;
}

DateTimeFields getLastWriteTime(const std::string& path) {
    FileInfo info;
    return FileOps::getFileInfo(path, info) ? info.written : DateTime(0).getFields();
}

std::string getCurrentDirectory() { return FileOps::getCurrentDirectory(); }

bool removeFile(Platform::FileSystem& fs, const std::string& path, bool force) {
    FileInfo info;
    // A path whose information cannot be read gives false before any delete is tried.
    if (!FileOps::getFileInfo(fs, path, info)) return false;
    if (!force) return (info.attributes & FileOps::kAttributeReadOnly) == 0 && FileOps::remove(fs, path);
    if (FileOps::remove(fs, path)) return true;
    // The attributes are reset only after a plain delete has failed, and then the delete is tried
    // once more.
    return FileOps::setAttributes(fs, path, FileOps::kAttributeNormal) && FileOps::remove(fs, path);
}

bool removeFile(const std::string& path, bool force) {
    return removeFile(Platform::PlatformServices::process().fileSystem(), path, force);
}

bool isText(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x7F and above pass, so "a\tb\r\n" is text but a string containing a NUL byte is
        // not.
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
    }
    return true;
}

bool makeDirectories(const std::string& path, std::string& failed) {
    if (path.empty()) return true;
    std::string directory = getDirectory(path);
    stripTrailingSeparators(directory);
    // "a/b/c/" checks "a/b/c" and recurses through "a/b" and "a". For "/x/" the recursion stops at
    // "/", which exists.
    if (FileOps::exists(directory)) return true;
    // A directory part that is its own input has nothing above it to create.
    if (directory != path && makeDirectories(directory, failed) && !FileOps::makeDirectory(directory)) {
        failed = directory;
    }
    // The answer comes from existence, so a directory that exists after a failed makeDirectory
    // still gives true.
    return FileOps::exists(directory);
}

bool makeDirectories(const std::string& path) {
    std::string failed;
    return makeDirectories(path, failed);
}

}  // namespace Ulmaro::FileUtils
