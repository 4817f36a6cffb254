#pragma once

#include <string>
#include <vector>

#include "platform/RegistryValue.h"

namespace Ulmaro::Platform {

// The resource store that stands in for the registry: a directory tree. Each
// of the five standard roots is a directory named as the root, a key is a
// directory below it ("SOFTWARE\Ulmaro\Server" is SOFTWARE/Ulmaro/Server) and
// a value is one file in its key's directory. Key and value names compare
// without regard to letter case, the exact name first. Every call goes through
// the current file system and returns 0 or an errno value.
class KeyStore {
public:
    static constexpr char kDefaultDirectory[] = "/var/lib/ulmaro/registry";

    // $ULMARO_REGISTRY, else the store of the program's tree.
    static KeyStore fromEnvironment();
    // The registry/ of the tree the program lies in (TREE/bin/PROGRAM) when
    // there is one, else the default directory.
    static std::string programTreeStore();

    explicit KeyStore(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }

    // HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER,
    // HKEY_LOCAL_MACHINE or HKEY_USERS, in any letter case.
    static bool isRootName(const std::string& name);

    // The directory of a key below a root. Components are separated by "\" or
    // "/", empty ones are skipped; "." and ".." are no key names (EINVAL), so a
    // key path cannot leave the store. With create, missing keys are made
    // (0755). ENOENT when a key is missing.
    int openKey(const std::string& root, const std::string& keyPath, bool create, std::string& keyDirectory) const;
    // Whether the key exists and its sub keys can be listed.
    bool keyExists(const std::string& root, const std::string& keyPath) const;

    // The names of the values of a key, as stored (not its sub keys).
    static int listValueNames(const std::string& keyDirectory, std::vector<std::string>& names);
    // ENOENT when the value is missing; EINVAL for a name that cannot be a
    // file name of its own (empty, "." or "..", or holding a separator).
    static int readValue(const std::string& keyDirectory, const std::string& name, RegistryValue& value);
    // Writes a temporary file beside the value, puts it on disk and renames
    // it into place, so a reader sees the old value or the new one, never a
    // part. A value that exists under another letter case keeps its name.
    static int writeValue(const std::string& keyDirectory, const std::string& name, const RegistryValue& value);

private:
    std::string directory_;
};

}  // namespace Ulmaro::Platform
