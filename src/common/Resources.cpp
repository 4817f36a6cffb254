#include "common/Resources.h"

#include <new>
#include <strings.h>

#include "common/InventoryOps.h"
#include "common/RegistryAccess.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/RegistryValue.h"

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
    return std::string("SOFTWARE\\") + (InventoryOps::isWow64() ? "Wow6432Node\\" : "") + "Ulmaro\\";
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

int32_t readModuleValue(const std::string& moduleKey, const std::string& name, std::string& text) {
    try {
        return readRegistryString(resourceKeyPath(moduleKey), name, text);
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

}  // namespace

std::string resourceKeyPath(const std::string& moduleKey) {
    SystemInfo::initialise();
    std::string named;
    if (getEnv("ULMARO_ENV", named) && !named.empty() && registryKeyExists(named)) return named;

    const std::string base = baseKeyPath();
    std::string subKey = moduleKey.empty() ? "" : existingModuleKey(base, moduleKey);
    if (subKey.empty()) {
        const std::string moduleType = SystemInfo::getModuleType();
        if (!moduleType.empty()) subKey = existingModuleKey(base, moduleType);
    }
    return base + (subKey.empty() ? "Resources" : subKey);
}

int32_t getResource(const std::string& name, std::string& text) {
    try {
        if (getEnv(name, text)) return kRegistryOk;
        return readRegistryString(resourceKeyPath(""), name, text);
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t getResourceNumber(const std::string& name, int32_t& number) {
    try {
        std::string text;
        if (getEnv(name, text)) {
            number = decimalToInt32(text);
            return kRegistryOk;
        }
        uint32_t stored = 0;
        const int32_t result = readRegistryNumber(resourceKeyPath(""), name, stored);
        if (result == kRegistryOk) number = static_cast<int32_t>(stored);
        return result;
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t setResource(const std::string& name, const std::string& text) {
    try {
        return writeRegistryValue(resourceKeyPath(""), name, Platform::RegistryValue::makeText(text)) == 0 ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int32_t readClientValue(const std::string& name, std::string& text) { return readModuleValue("Client", name, text); }

int32_t readServerValue(const std::string& name, std::string& text) { return readModuleValue("Server", name, text); }

void forgetResourceKeysForTesting() {
    ModuleKeys& keys = moduleKeys();
    Platform::MutexLock lock(keys.mutex);
    for (bool& exists : keys.exists) exists = false;
}

}  // namespace Ulmaro
