#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/PublicKeySource.h"

namespace Ulmaro {

// Files named relative to a base directory, each with the signature
// registered for it, and the source of the key that checks them. Filled by
// one thread before it is shared; after that verify only reads and may run
// from any number of threads at once.
class SignedFileRegistry {
public:
    SignedFileRegistry();
    ~SignedFileRegistry();
    SignedFileRegistry(const SignedFileRegistry&) = delete;
    SignedFileRegistry& operator=(const SignedFileRegistry&) = delete;

    void setBaseDirectory(const std::string& directory);
    // Registers the name (relative to the base directory) with its signature,
    // kept as given; replaces an earlier signature of the same name.
    void add(const std::string& name, std::vector<unsigned char> signature);
    void setKeySource(std::unique_ptr<PublicKeySource> source);

    // -1 the path names no registered file, 0 it does but the file does not
    // carry its signature, 1 verified. Only the first registered name (in
    // byte order) that names the same file as the path is tried. The bytes
    // checked are those of the path itself with its variables expanded, as
    // opened gets it whenever the file was read: a ".." after a directory
    // link reaches another file than the name it matched. Throws
    // UlmaroCorelib::Exception when the file or the key cannot be used; an
    // unregistered path never touches the file system.
    int32_t verify(std::string path, std::string* opened = nullptr) const;

    size_t size() const { return entries_.size(); }

private:
    // Destroyed in reverse order: the key source first, as it must.
    std::map<std::string, std::vector<unsigned char>> entries_;
    std::string baseDirectory_;
    std::unique_ptr<PublicKeySource> keySource_;
};

}  // namespace Ulmaro
