/*
 * Implements the registry calls over the key store that the environment selects. Each key path is
 * opened below a process-wide current root, which a mutex guards, and values are then read, listed
 * or written through the store. The read calls turn any failure to open a key or read a value into
 * the "missing" code. Every call that catches bad_alloc returns a result code instead, so none of
 * them passes an exception on. The root must be selected before the calls it should apply to,
 * because each open reads it afresh.
 */
#include "common/RegistryAccess.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <vector>

#include "common/StringUtils.h"
#include "platform/KeyStore.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

using Platform::KeyStore;
using Platform::RegistryValue;

namespace {

// Each open reads the root under this lock, so a root selected on one thread is used by the next
// open on any thread.
Platform::Mutex rootMutex;  // guards currentRoot
std::string currentRoot GUARDED_BY(rootMutex) = "HKEY_LOCAL_MACHINE";

// When create is true the store makes the key if it is missing. keyDirectory receives where the
// store keeps the key, and the value calls take that location.
int openKey(const std::string& keyPath, bool create, std::string& keyDirectory) {
    return KeyStore::fromEnvironment().openKey(currentRegistryRoot(), keyPath, create, keyDirectory);
}

int32_t readValue(const std::string& keyPath, const std::string& valueName, RegistryValue& value) {
    std::string keyDirectory;
    // An open failure and a read failure both give the missing code, whatever code the store
    // returned.
    if (openKey(keyPath, false, keyDirectory) != 0) return kRegistryMissing;
    if (KeyStore::readValue(keyDirectory, valueName, value) != 0) return kRegistryMissing;
    return kRegistryOk;
}

}  // namespace

bool selectRegistryRoot(const std::string& name) {
    if (!KeyStore::isRootName(name)) return false;
    std::string upper = name;
    // Upper-cases ASCII letters only, so "hkey_current_user" becomes "HKEY_CURRENT_USER".
    // isRootName has already accepted the name by this point.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Platform::MutexLock lock(rootMutex);
    currentRoot = upper;
    return true;
}

std::string currentRegistryRoot() {
    Platform::MutexLock lock(rootMutex);
    return currentRoot;
}

int32_t readRegistryText(const std::string& keyPath, const std::string& valueName, std::string& text) {
    try {
        RegistryValue value;
        const int32_t result = readValue(keyPath, valueName, value);
        if (result != kRegistryOk) return result;
        if (value.kind != RegistryValue::Kind::Text) return kRegistryWrongType;
        // Cuts every trailing zero byte, so a 5-byte value ending in two zeros keeps 3 bytes. A
        // value made only of zero bytes gives npos, and the text becomes empty.
        const size_t end = value.text.find_last_not_of('\0');
        value.text.resize(end == std::string::npos ? 0 : end + 1);
        // The swap avoids a copy, and text is left untouched on every failing path.
        text.swap(value.text);
        return kRegistryOk;
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t readRegistryNumber(const std::string& keyPath, const std::string& valueName, uint32_t& number) {
    try {
        RegistryValue value;
        const int32_t result = readValue(keyPath, valueName, value);
        if (result != kRegistryOk) return result;
        if (value.kind != RegistryValue::Kind::Number) return kRegistryWrongType;
        number = value.number;
        return kRegistryOk;
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

std::vector<std::string> lowerCaseValueNames(const std::string& keyPath) {
    std::vector<std::string> names;
    std::string keyDirectory;
    // Either failure gives an empty list, which a caller cannot tell apart from a key that has no
    // values.
    if (openKey(keyPath, false, keyDirectory) != 0 || KeyStore::listValueNames(keyDirectory, names) != 0) {
        return {};
    }
    for (std::string& name : names) name = toLowerCopy(name);
    // The names are sorted so that callers can binary-search the lower-cased names.
    std::sort(names.begin(), names.end());
    return names;
}

bool isWow64() { return false; }

bool registryKeyExists(const std::string& keyPath) {
    try {
        return KeyStore::fromEnvironment().keyExists(currentRegistryRoot(), keyPath);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int32_t writeRegistryValue(const std::string& keyPath, const std::string& valueName, const RegistryValue& value) {
    try {
        std::string keyDirectory;
        if (openKey(keyPath, true, keyDirectory) != 0) {
            std::cout << "Failed to set key \"" << keyPath << "\"=\"" << valueName << "\"" << std::endl;
            return 1;
        }
        return KeyStore::writeValue(keyDirectory, valueName, value) == 0 ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

}  // namespace Ulmaro
