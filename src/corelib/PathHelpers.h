#pragma once

#include <cstdint>
#include <string>

// File and path helpers of the core library. Stateless and safe from any
// thread. The path functions write "\" as the separator: their results are
// comparison keys and existence tests; a path shown or stored goes through
// FileUtils::normalisePath first.
namespace UlmaroCorelib {

// True when the path names an existing entry (links followed).
bool fileExists(const std::string& path);
// A regular file's size; 0 for anything else or when it cannot be read.
uint64_t getFileSize(const std::string& path);

void toBackslashes(std::string& path);
// %NAME% and $NAME\ references of set environment variables, then the whole
// path names "\c:" and "\??".
void expandPathVariables(std::string& path);
// Removes "." segments and cancels ".." against the segment before it.
void collapsePathDots(std::string& path);
// There are no short names here: only the separators change.
void toLongPathName(std::string& path);
// expandPathVariables, collapsePathDots, toLongPathName.
void normalizePath(std::string& path);

}  // namespace UlmaroCorelib
