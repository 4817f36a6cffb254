#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/DateTimeFields.h"

namespace Ulmaro::Platform {
class FileSystem;
class PlatformServices;
}  // namespace Ulmaro::Platform

namespace Ulmaro {

// The facts of one file or directory.
struct FileInfo {
    bool exists = false;
    // Absolute and canonical, written with "/".
    std::string fullPath;
    // Bytes of a file; 0 for a directory.
    uint64_t size = 0;
    uint32_t attributes = 0;
    // UTC.
    DateTimeFields created;
    DateTimeFields accessed;
    DateTimeFields written;
};

// One element of a directory listing.
struct DirectoryEntry {
    std::string name;
    bool isFile = false;
};

// The file-system vocabulary of the program. Nothing here throws: failures
// are false results, empty texts or empty lists.
//
// Each operation comes in two forms: one working on the file system (or the
// services) it is handed, for a part that was handed its own; and one without,
// on the process's file system, for code not yet handed one.
namespace FileOps {

// Attribute bits, numbered as the files' original system numbered them. Only
// read-only means something here: it stands for a mode without write bits.
constexpr uint32_t kAttributeArchive = 0x0001;
constexpr uint32_t kAttributeCompressed = 0x0002;
constexpr uint32_t kAttributeDirectory = 0x0004;
constexpr uint32_t kAttributeEncrypted = 0x0008;
constexpr uint32_t kAttributeHidden = 0x0010;
constexpr uint32_t kAttributeOffline = 0x0020;
constexpr uint32_t kAttributeReadOnly = 0x0040;
constexpr uint32_t kAttributeSystem = 0x0080;
constexpr uint32_t kAttributeTemporary = 0x0100;
constexpr uint32_t kAttributeNormal = 0x0200;
constexpr uint32_t kAttributeSparse = 0x1000;

// Copies the content, mode and times of a file. Without overwrite an existing
// target makes it fail; a file is never copied onto itself. A copy that fails
// midway leaves no target behind.
bool copy(Platform::FileSystem& fs, const std::string& source, const std::string& target, bool overwrite);
bool copy(const std::string& source, const std::string& target, bool overwrite);

// Moves a file or directory, trying up to 6 times 2 seconds apart. With
// replace: an existing target is replaced, the data and the names are on
// disk before the call returns true, and a move to another volume copies.
// Without replace: an existing target makes it fail, atomically. A failed
// sync ends the move at once (syncFailed, when given, says so): after a
// failed sync of the directory the target may be in place, yet not durable.
// The retries wait on the services' clock.
bool move(const Platform::PlatformServices& services, const std::string& source, const std::string& target,
          bool replace, bool* syncFailed = nullptr);
bool move(const std::string& source, const std::string& target, bool replace, bool* syncFailed = nullptr);

// Deletes a file (not a directory).
bool remove(Platform::FileSystem& fs, const std::string& path);
bool remove(const std::string& path);

// Creates one directory (no parents).
bool makeDirectory(Platform::FileSystem& fs, const std::string& path);
bool makeDirectory(const std::string& path);

// The bytes free to an unprivileged user on the volume of the path.
bool getFreeSpace(Platform::FileSystem& fs, const std::string& path, uint64_t& bytes);
bool getFreeSpace(const std::string& path, uint64_t& bytes);

// Read-only clears every write bit; without it the owner may write. The
// other bits are accepted and change nothing.
bool setAttributes(Platform::FileSystem& fs, const std::string& path, uint32_t attributes);
bool setAttributes(const std::string& path, uint32_t attributes);

// The current directory with "/" appended; empty when it cannot be read.
std::string getCurrentDirectory(Platform::FileSystem& fs);
std::string getCurrentDirectory();

// False when the path is missing, and for a file that cannot be opened for
// reading (its record then still says it exists).
bool getFileInfo(Platform::FileSystem& fs, const std::string& path, FileInfo& info);
bool getFileInfo(const std::string& path, FileInfo& info);

// Whether the path names something that getFileInfo can read; one trailing
// separator is ignored; the root always exists. False also when the system
// could not tell (see findPresence).
bool exists(Platform::FileSystem& fs, const std::string& path);
bool exists(const std::string& path);

enum class Presence { Missing, Present, Unknown };

// What the path's status says (no descriptor needed): Unknown, with the
// error number, when the system could not tell, such as for lack of memory;
// that is never to be taken for missing.
Presence findPath(Platform::FileSystem& fs, const std::string& path, int& error);
Presence findPath(const std::string& path, int& error);
// findPath, where a regular file that the process may not read counts as
// missing, as for exists.
Presence findPresence(Platform::FileSystem& fs, const std::string& path, int& error);
Presence findPresence(const std::string& path, int& error);

// The entries of the directory whose names match the pattern ('*' any run,
// '?' one character, letter case ignored), sorted by name; "." and ".." when
// they match. Empty when nothing matches or the directory cannot be read.
std::vector<DirectoryEntry> listDirectory(Platform::FileSystem& fs, const std::string& directory,
                                          const std::string& pattern);
std::vector<DirectoryEntry> listDirectory(const std::string& directory, const std::string& pattern);

}  // namespace FileOps

}  // namespace Ulmaro
