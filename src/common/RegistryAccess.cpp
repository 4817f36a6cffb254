#include "common/RegistryAccess.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <new>
#include <vector>

#include "common/Resources.h"
#include "common/StringUtils.h"
#include "platform/KeyStore.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

using Platform::KeyStore;
using Platform::RegistryValue;

namespace {

Platform::Mutex rootMutex;  // guards currentRoot
std::string currentRoot GUARDED_BY(rootMutex) = "HKEY_LOCAL_MACHINE";

// The values whose references this thread is expanding, outermost first,
// each as lower-cased key path and name.
thread_local std::vector<std::string> expanding;

std::string valueIdentity(const std::string& keyPath, const std::string& valueName) {
    std::string identity = keyPath;
    replaceAll(identity, "/", "\\");
    return toLowerCopy(identity + "\\" + valueName);
}

bool isBeingExpanded(const std::string& identity) {
    for (const std::string& outer : expanding) {
        if (outer == identity) return true;
    }
    return false;
}

class ExpansionFrame {
public:
    explicit ExpansionFrame(std::string identity) { expanding.push_back(std::move(identity)); }
    ~ExpansionFrame() { expanding.pop_back(); }
    ExpansionFrame(const ExpansionFrame&) = delete;
    ExpansionFrame& operator=(const ExpansionFrame&) = delete;
};

int openKey(const std::string& keyPath, bool create, std::string& keyDirectory) {
    return KeyStore::fromEnvironment().openKey(currentRegistryRoot(), keyPath, create, keyDirectory);
}

// The value names of a key in lower case, sorted; none when it cannot be read.
std::vector<std::string> lowerCaseValueNames(const std::string& keyPath) {
    std::vector<std::string> names;
    std::string keyDirectory;
    if (openKey(keyPath, false, keyDirectory) != 0 || KeyStore::listValueNames(keyDirectory, names) != 0) {
        return {};
    }
    for (std::string& name : names) name = toLowerCopy(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces each "${name}" whose resource can be read by its value. The search
// goes on after the inserted value, so a value can neither hide the next
// reference nor be expanded again. The resource key's value names are read
// once for the whole text: a reference to a name that is neither among them
// nor in the environment costs no look-up of its own, and a name met again
// costs none either.
void expandReferences(std::string& text) {
    if (expanding.size() > static_cast<size_t>(kReferenceDepthLimit)) return;
    std::string resourceKey;
    std::optional<std::vector<std::string>> valueNames;
    // What each name gave in this text, found or not: a text that repeats a
    // reference reads its value once.
    std::map<std::string, std::optional<std::string>> found;
    const auto lookUp = [&](const std::string& name, std::string& value) {
        const auto known = found.find(name);
        if (known != found.end()) {
            if (known->second) value = *known->second;
            return known->second.has_value();
        }
        bool read = getEnv(name, value);
        if (!read) {
            if (!valueNames) valueNames = lowerCaseValueNames(resourceKey);
            read = std::binary_search(valueNames->begin(), valueNames->end(), toLowerCopy(name)) &&
                   readRegistryString(resourceKey, name, value) == kRegistryOk;
        }
        found.emplace(name, read ? std::optional<std::string>(value) : std::nullopt);
        return read;
    };
    size_t position = 0;
    for (;;) {
        const size_t open = text.find("${", position);
        if (open == std::string::npos || open + 4 > text.size()) return;
        const size_t close = text.find('}', open + 2);
        if (close == std::string::npos) return;
        const std::string name = text.substr(open + 2, close - open - 2);
        if (resourceKey.empty()) resourceKey = resourceKeyPath("");
        std::string value;
        if (!isBeingExpanded(valueIdentity(resourceKey, name)) && lookUp(name, value)) {
            text.replace(open, close - open + 1, value);
            position = open + value.size();
        } else {
            position = close + 1;
        }
    }
}

int32_t readValue(const std::string& keyPath, const std::string& valueName, RegistryValue& value) {
    std::string keyDirectory;
    if (openKey(keyPath, false, keyDirectory) != 0) return kRegistryMissing;
    if (KeyStore::readValue(keyDirectory, valueName, value) != 0) return kRegistryMissing;
    return kRegistryOk;
}

}  // namespace

bool selectRegistryRoot(const std::string& name) {
    if (!KeyStore::isRootName(name)) return false;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Platform::MutexLock lock(rootMutex);
    currentRoot = upper;
    return true;
}

std::string currentRegistryRoot() {
    Platform::MutexLock lock(rootMutex);
    return currentRoot;
}

int32_t readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& text) {
    try {
        RegistryValue value;
        const int32_t result = readValue(keyPath, valueName, value);
        if (result != kRegistryOk) return result;
        if (value.kind != RegistryValue::Kind::Text) return kRegistryWrongType;
        const size_t end = value.text.find_last_not_of('\0');
        value.text.resize(end == std::string::npos ? 0 : end + 1);
        ExpansionFrame frame(valueIdentity(keyPath, valueName));
        expandReferences(value.text);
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
