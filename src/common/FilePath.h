#pragma once

#include <cstddef>
#include <string>

// Path texts and the names of new files. Paths are byte strings; "/" and "\"
// are read alike, and "/" is what these functions write. Nothing here throws.
namespace Ulmaro::FilePath {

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

}  // namespace Ulmaro::FilePath
