#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/DateTimeFields.h"
#include "common/FilePath.h"

namespace Ulmaro::Platform {
class FileSystem;
}  // namespace Ulmaro::Platform

// The file operations the other modules use, and the path texts of FilePath.
// Nothing here throws. A form that takes a file system works on it; the others
// work on the process's.
namespace Ulmaro::FileUtils {

bool moveFile(const std::string& source, const std::string& target, bool replace);
bool copyFile(const std::string& source, const std::string& target, bool overwrite);
bool copyFile(Platform::FileSystem& fs, const std::string& source, const std::string& target, bool overwrite);
bool makeDirectory(const std::string& path);
bool makeDirectory(Platform::FileSystem& fs, const std::string& path);
// 0 when it cannot be read.
uint64_t getFreeSpace(const std::string& path);
// 0 when the file cannot be read.
uint64_t getFileSize(const std::string& path);
// 1970-01-01 00:00:00 UTC when the file cannot be read.
DateTimeFields getLastWriteTime(const std::string& path);
std::string getCurrentDirectory();

// True when the file is gone. Without force a read-only file is kept (false);
// with force a failed delete is tried again after making the file writable.
bool removeFile(const std::string& path, bool force);
bool removeFile(Platform::FileSystem& fs, const std::string& path, bool force);

// False when a byte below 0x20 other than tab, line feed and carriage return occurs.
bool isText(const std::string& text);

// The path texts and new file names, under the names callers know.
using FilePath::appendSeparator;
using FilePath::canonicalPath;
using FilePath::getDirectory;
using FilePath::getExtension;
using FilePath::getFileName;
using FilePath::getParentDirectory;
using FilePath::isPlainFileName;
using FilePath::makeTempFileName;
using FilePath::makeUniqueFileName;
using FilePath::normalisePath;
using FilePath::stripTrailingSeparators;

// Creates every missing directory of the path's directory part (a path must
// end in a separator for its last component to count). failed names the
// directory whose creation failed. A bare relative name has an empty
// directory part, which cannot be created: false.
bool makeDirectories(const std::string& path, std::string& failed);
bool makeDirectories(const std::string& path);

}  // namespace Ulmaro::FileUtils
