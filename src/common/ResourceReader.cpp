#include "common/ResourceReader.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <strings.h>
#include <vector>

#include "common/RegistryAccess.h"
#include "common/StringUtils.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

constexpr const char* kModuleKeys[] = {"Resources", "Client", "Server"};
constexpr size_t kModuleKeyCount = sizeof kModuleKeys / sizeof kModuleKeys[0];

// Which module keys were found; a key once found is kept for the life of the
// process, a missing one is looked for again at every call, so that a key
// made while the server runs (the administrator's "signal") is seen.
struct ModuleKeys {
    Platform::Mutex mutex;  // guards exists
    bool exists[kModuleKeyCount] GUARDED_BY(mutex) = {};
};

ModuleKeys& moduleKeys() {
    static ModuleKeys keys;
    return keys;
}

std::string baseKeyPath() {
    return std::string("SOFTWARE\\") + (isWow64() ? "Wow6432Node\\" : "") + "Ulmaro\\";
}

// The module key's own spelling when it was noted as existing, else empty.
std::string existingModuleKey(const std::string& base, const std::string& name) {
    ModuleKeys& keys = moduleKeys();
    Platform::MutexLock lock(keys.mutex);
    for (size_t i = 0; i < kModuleKeyCount; ++i) {
        if (strcasecmp(kModuleKeys[i], name.c_str()) != 0) continue;
        if (!keys.exists[i]) keys.exists[i] = registryKeyExists(base + kModuleKeys[i]);
        return keys.exists[i] ? kModuleKeys[i] : "";
    }
    return "";
}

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

// What the store gave during one outermost read, for every reference below
// it: each key's value names are listed once and each value read once, so
// that a value whose references lead into each other costs one look-up per
// name, not one per reference at every level. The store is taken as it was
// when the read began.
struct ReadCache {
    std::map<std::string, std::vector<std::string>> valueNames;
    std::map<std::pair<std::string, std::string>, std::pair<int32_t, std::string>> texts;
};

// The cache of the outermost read under way on this thread, else null.
thread_local ReadCache* readCache = nullptr;

std::vector<std::string> cachedValueNames(const std::string& keyPath) {
    if (readCache == nullptr) return lowerCaseValueNames(keyPath);
    const auto known = readCache->valueNames.find(keyPath);
    if (known != readCache->valueNames.end()) return known->second;
    return readCache->valueNames.emplace(keyPath, lowerCaseValueNames(keyPath)).first->second;
}

int32_t cachedRegistryText(const std::string& keyPath, const std::string& valueName, std::string& text) {
    if (readCache == nullptr) return readRegistryText(keyPath, valueName, text);
    const auto key = std::make_pair(keyPath, valueName);
    auto known = readCache->texts.find(key);
    if (known == readCache->texts.end()) {
        std::string value;
        const int32_t result = readRegistryText(keyPath, valueName, value);
        known = readCache->texts.emplace(key, std::make_pair(result, std::move(value))).first;
    }
    if (known->second.first == kRegistryOk) text = known->second.second;
    return known->second.first;
}

class ReadCacheScope {
public:
    ReadCacheScope() : owner_(readCache == nullptr) {
        if (owner_) readCache = &cache_;
    }
    ~ReadCacheScope() {
        if (owner_) readCache = nullptr;
    }
    ReadCacheScope(const ReadCacheScope&) = delete;
    ReadCacheScope& operator=(const ReadCacheScope&) = delete;

private:
    const bool owner_;
    ReadCache cache_;
};

class ExpansionFrame {
public:
    explicit ExpansionFrame(std::string identity) { expanding.push_back(std::move(identity)); }
    ~ExpansionFrame() { expanding.pop_back(); }
    ExpansionFrame(const ExpansionFrame&) = delete;
    ExpansionFrame& operator=(const ExpansionFrame&) = delete;
};

// Replaces each "${name}" whose resource can be read by its value. The search
// goes on after the inserted value, so a value can neither hide the next
// reference nor be expanded again. The resource key's value names are read
// once for the whole text: a reference to a name that is neither among them
// nor in the environment costs no look-up of its own, and a name met again
// costs none either.
void expandReferences(std::string& text, const std::string& moduleType) {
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
            if (!valueNames) valueNames = cachedValueNames(resourceKey);
            read = std::binary_search(valueNames->begin(), valueNames->end(), toLowerCopy(name)) &&
                   readRegistryString(resourceKey, name, value, moduleType) == kRegistryOk;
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
        if (resourceKey.empty()) resourceKey = resourceKeyPathFor("", moduleType);
        std::string value;
        if (!isBeingExpanded(valueIdentity(resourceKey, name)) && lookUp(name, value)) {
            text.replace(open, close - open + 1, value);
            position = open + value.size();
        } else {
            position = close + 1;
        }
    }
}

}  // namespace

std::string resourceKeyPathFor(const std::string& moduleKey, const std::string& moduleType) {
    std::string named;
    if (getEnv("ULMARO_ENV", named) && !named.empty() && registryKeyExists(named)) return named;

    const std::string base = baseKeyPath();
    std::string subKey = moduleKey.empty() ? "" : existingModuleKey(base, moduleKey);
    if (subKey.empty() && !moduleType.empty()) subKey = existingModuleKey(base, moduleType);
    return base + (subKey.empty() ? "Resources" : subKey);
}

int32_t readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& text,
                           const std::string& moduleType) {
    try {
        const ReadCacheScope cache;
        std::string value;
        const int32_t result = cachedRegistryText(keyPath, valueName, value);
        if (result != kRegistryOk) return result;
        ExpansionFrame frame(valueIdentity(keyPath, valueName));
        expandReferences(value, moduleType);
        text.swap(value);
        return kRegistryOk;
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t readModuleValue(const std::string& moduleKey, const std::string& moduleType, const std::string& name,
                        std::string& text) {
    try {
        return readRegistryString(resourceKeyPathFor(moduleKey, moduleType), name, text, moduleType);
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

void forgetResourceKeysForTesting() {
    ModuleKeys& keys = moduleKeys();
    Platform::MutexLock lock(keys.mutex);
    for (bool& exists : keys.exists) exists = false;
}

}  // namespace Ulmaro
