/*
 * Keeps registry-like keys as directories: a key lives at store/root/component/..., and each value
 * is a regular file inside its key directory. Every name is looked up exactly first and then
 * without regard to letter case, so keys and values match case-insensitively while a new one keeps
 * the caller's spelling. openKey checks the root and the components and, when asked, makes the
 * store and each missing level. readValue and writeValue then resolve a value's file in the key
 * directory that openKey returned, and writes go through a temporary file.
 */
#include "platform/KeyStore.h"

#include <cerrno>
#include <strings.h>
#include <vector>

#include "platform/DurablePlacement.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/ProcessInfo.h"

namespace Ulmaro::Platform {

namespace {

constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
                                      "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
constexpr uint32_t kKeyPermissions = 0755;
constexpr uint32_t kValuePermissions = 0644;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Rejects names that would leave or alias the directory: empty, . and .., or any name with a
// separator or NUL.
bool isValidName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (isSeparator(c) || c == '\0') return false;
    }
    return true;
}

// Splits on either separator and drops empty pieces: a//b\c/ gives a, b and c.
std::vector<std::string> keyComponents(const std::string& keyPath) {
    std::vector<std::string> components;
    std::string current;
    for (char c : keyPath) {
        if (isSeparator(c)) {
            if (!current.empty()) components.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) components.push_back(current);
    return components;
}

bool hasKind(const FileStatus& status, bool directory) {
    return directory ? status.type == FileType::Directory : status.type == FileType::Regular;
}

// The entry of a directory that a name stands for: the exact name when it is
// of the wanted kind, else the first (by byte order) that differs only in
// letter case. ENOENT when none is.
int resolveName(const std::string& directory, const std::string& name, bool wantDirectory, std::string& path) {
    FileSystem& fs = currentFileSystem();
    FileStatus status;
    const std::string exact = directory + "/" + name;
    if (fs.pathStatus(exact, true, status) == 0 && hasKind(status, wantDirectory)) {
        path = exact;
        return 0;
    }
    std::vector<DirectoryItem> items;
    const int error = fs.listDirectory(directory, items);
    if (error != 0) return error;
    for (const DirectoryItem& item : items) {
        // The exact name already failed the kind test above, so only other spellings are tried.
        if (item.isDirectory != wantDirectory || item.name == name) continue;
        // The entry must have the same length and be equal without case: software finds an entry
        // named SOFTWARE.
        if (item.name.size() != name.size() || strcasecmp(item.name.c_str(), name.c_str()) != 0) continue;
        const std::string candidate = directory + "/" + item.name;
        if (fs.pathStatus(candidate, true, status) == 0 && hasKind(status, wantDirectory)) {
            path = candidate;
            return 0;
        }
    }
    return ENOENT;
}

// The directory itself, or a sub directory made when missing.
int enterDirectory(const std::string& parent, const std::string& name, bool create, std::string& path) {
    int error = resolveName(parent, name, true, path);
    // Other errors, and a missing directory when not creating, are returned unchanged.
    if (error != ENOENT || !create) return error;
    path = parent + "/" + name;
    error = currentFileSystem().makeDirectory(path, kKeyPermissions);
    // Resolved again, since the entry that now exists may differ in case from the name that was
    // tried.
    if (error == EEXIST) {
        // Made by another writer meanwhile.
        return resolveName(parent, name, true, path);
    }
    return error;
}

int makeStoreDirectory(const std::string& directory) {
    FileSystem& fs = currentFileSystem();
    FileStatus status;
    if (fs.pathStatus(directory, true, status) == 0) return status.type == FileType::Directory ? 0 : ENOTDIR;
    // A leading separator keeps the path absolute: /var//reg makes /var/ and then /var/reg/ in
    // turn, accepting EEXIST at each level.
    std::string path = !directory.empty() && isSeparator(directory[0]) ? "/" : "";
    for (const std::string& component : keyComponents(directory)) {
        path += component;
        path += "/";
        const int error = fs.makeDirectory(path, kKeyPermissions);
        if (error != 0 && error != EEXIST) return error;
    }
    // Checked again, since an EEXIST could have come from a file rather than a directory.
    return fs.pathStatus(directory, true, status) == 0 && status.type == FileType::Directory ? 0 : ENOTDIR;
}

}  // namespace

KeyStore KeyStore::fromEnvironment() {
    std::string directory;
    // A non-empty ULMARO_REGISTRY overrides the store found beside the program.
    if (getEnvironmentVariable("ULMARO_REGISTRY", directory) && !directory.empty()) return KeyStore(directory);
    return KeyStore(programTreeStore());
}

std::string KeyStore::programTreeStore() {
    // The program and its tree stay where they are: looked at once.
    static const std::string store = [] {
        std::string program;
        if (!readProgramPath(program)) return std::string(kDefaultDirectory);
        // TREE/bin/ulmaro_server: the tree is two levels up.
        const size_t bin = program.find_last_of('/');
        // For /opt/u/bin/ulmaro_server, bin is the last slash and tree the slash before it, giving
        // /opt/u/registry; the bin == 0 check keeps bin - 1 from wrapping.
        const size_t tree = bin == std::string::npos || bin == 0 ? std::string::npos : program.find_last_of('/', bin - 1);
        // A path with fewer than two slash levels, such as /x or x/y, falls back to the default
        // directory.
        if (tree == std::string::npos) return std::string(kDefaultDirectory);
        const std::string candidate = program.substr(0, tree + 1) + "registry";
        FileStatus status;
        const bool found = currentFileSystem().pathStatus(candidate, true, status) == 0 && status.type == FileType::Directory;
        return found ? candidate : std::string(kDefaultDirectory);
    }();
    return store;
}

bool KeyStore::isRootName(const std::string& name) {
    for (const char* root : kRootNames) {
        if (strcasecmp(root, name.c_str()) == 0) return true;
    }
    return false;
}

int KeyStore::openKey(const std::string& root, const std::string& keyPath, bool create,
                      std::string& keyDirectory) const {
    if (!isRootName(root)) return EINVAL;
    const std::vector<std::string> components = keyComponents(keyPath);
    for (const std::string& component : components) {
        if (!isValidName(component)) return EINVAL;
    }
    // Only a creating open makes the store; a plain lookup fails with whatever resolving the root
    // gives.
    if (create) {
        const int error = makeStoreDirectory(directory_);
        if (error != 0) return error;
    }
    std::string path;
    int error = enterDirectory(directory_, root, create, path);
    // Stops at the first error; keyDirectory is then left untouched.
    for (size_t i = 0; error == 0 && i < components.size(); ++i) {
        const std::string parent = path;
        error = enterDirectory(parent, components[i], create, path);
    }
    if (error == 0) keyDirectory = path;
    return error;
}

bool KeyStore::keyExists(const std::string& root, const std::string& keyPath) const {
    std::string keyDirectory;
    if (openKey(root, keyPath, false, keyDirectory) != 0) return false;
    std::vector<DirectoryItem> items;
    // The key exists only if its directory can also be listed.
    return currentFileSystem().listDirectory(keyDirectory, items) == 0;
}

int KeyStore::listValueNames(const std::string& keyDirectory, std::vector<std::string>& names) {
    std::vector<DirectoryItem> items;
    const int error = currentFileSystem().listDirectory(keyDirectory, items);
    if (error != 0) return error;
    // names is cleared only once the listing has succeeded.
    names.clear();
    for (DirectoryItem& item : items) {
        // Sub keys are directories; every other entry is a value.
        if (!item.isDirectory) names.push_back(std::move(item.name));
    }
    return 0;
}

int KeyStore::readValue(const std::string& keyDirectory, const std::string& name, RegistryValue& value) {
    if (!isValidName(name)) return EINVAL;
    std::string path;
    int error = resolveName(keyDirectory, name, false, path);
    if (error != 0) return error;
    std::string content;
    error = readWholeFile(path, content);
    if (error != 0) return error;
    value = RegistryValue::fromFileContent(std::move(content));
    return 0;
}

int KeyStore::writeValue(const std::string& keyDirectory, const std::string& name, const RegistryValue& value) {
    if (!isValidName(name)) return EINVAL;
    std::string target;
    // An existing value in another letter case is overwritten in place rather than doubled.
    int error = resolveName(keyDirectory, name, false, target);
    if (error == ENOENT) {
        target = keyDirectory + "/" + name;
    } else if (error != 0) {
        return error;
    }

    WholeFileWrite write;
    write.directory = keyDirectory;
    write.target = target;
    write.permissions = kValuePermissions;
    // The value's file form is written through a temporary file in the key directory.
    return writeFileThroughTemporary(currentFileSystem(), write, value.toFileContent());
}

}  // namespace Ulmaro::Platform
