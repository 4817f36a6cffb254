#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/DateTimeFields.h"

// Path texts and the file operations the other modules use. Paths are byte
// strings; "/" and "\" are read alike, and "/" is what these functions write.
// Nothing here throws.
namespace Ulmaro::FileUtils {

bool moveFile(const std::string& source, const std::string& target, bool replace);
bool copyFile(const std::string& source, const std::string& target, bool overwrite);
bool makeDirectory(const std::string& path);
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

// False when a byte below 0x20 other than tab, line feed and carriage return occurs.
bool isText(const std::string& text);
// True for the empty text and for a name without '?' and '*' that does not
// end in a separator.
bool isPlainFileName(const std::string& name);

// From the second character on every run of separators becomes one "/"; a
// leading separator becomes "/" but stays apart from the run after it, so
// "//server/x" keeps its two. Returns the new length.
size_t normalisePath(std::string& path);
// Removes trailing separators, but never the last one of a path made of
// separators only ("/" stays "/").
void stripTrailingSeparators(std::string& path);
// Appends "/" to a path that is not empty and does not end in a separator.
void appendSeparator(std::string& path);
// Up to and including the last separator; empty when there is none.
std::string getDirectory(const std::string& path);
// Ignoring one trailing separator: up to and including the separator before
// the last component; empty when there is none.
std::string getParentDirectory(const std::string& path);
// After the last separator; the whole path when there is none.
std::string getFileName(const std::string& path);
// After the last '.', which may lie in a directory name; empty when there is none.
std::string getExtension(const std::string& path);
// Normalises the separators, drops "." components and resolves ".." lexically.
// Leading ".." of a relative path stay; an absolute path never climbs above
// its root.
void canonicalPath(std::string& path);

// Creates every missing directory of the path's directory part (a path must
// end in a separator for its last component to count). failed names the
// directory whose creation failed. A bare relative name has an empty
// directory part, which cannot be created: false.
bool makeDirectories(const std::string& path, std::string& failed);
bool makeDirectories(const std::string& path);

// "<directory>/<prefix>-<UTC stamp>-<thread id>-<n><suffix>" with the first n
// whose name is free (no directory entry of any kind), made canonical. The
// stamp is year, month, day, hour, minute and second without padding.
// Defaults: "/tmp", "data", ".temp". The name is not reserved.
std::string makeTempFileName(std::string directory, std::string prefix, std::string suffix);

// A name of the same form whose n comes from a counter of the process, so
// that no name is looked up: unique within the process, and a name taken on
// disk (a run before, within the same second) is for the caller to detect
// when it creates the file, and to ask again.
std::string makeUniqueFileName(std::string directory, std::string prefix, std::string suffix);

}  // namespace Ulmaro::FileUtils
