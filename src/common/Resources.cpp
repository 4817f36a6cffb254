/*
 * Reads and writes the product's resource values below the resource key chosen for the
 * installation's module type. Every call initialises SystemInfo and then takes that module type
 * from it. Text reads go through readRegistryString, which expands references. Number reads and
 * writes use the registry layer directly, so numbers get no expansion. getResource and
 * getResourceNumber check for an environment variable of the name first, and allocation failure
 * becomes result code 1.
 */
#include "common/Resources.h"

#include <new>

#include "common/RegistryAccess.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "platform/RegistryValue.h"

namespace Ulmaro {

namespace {

// The module type of the installation facts, filled first.
std::string installedModuleType() {
    // Initialised first, so that the module type read next has been filled in.
    SystemInfo::initialise();
    return SystemInfo::getModuleType();
}

int32_t readInstalledModuleValue(const std::string& moduleKey, const std::string& name, std::string& text) {
    try {
        return readModuleValue(moduleKey, installedModuleType(), name, text);
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

}  // namespace

std::string resourceKeyPath(const std::string& moduleKey) {
    return resourceKeyPathFor(moduleKey, installedModuleType());
}

int32_t getResource(const std::string& name, std::string& text) {
    try {
        if (getEnv(name, text)) return kRegistryOk;
        const std::string moduleType = installedModuleType();
        return readRegistryString(resourceKeyPathFor("", moduleType), name, text, moduleType);
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t getResourceNumber(const std::string& name, int32_t& number) {
    try {
        std::string text;
        if (getEnv(name, text)) {
            // Only the leading digits count, so "42abc" gives 42.
            number = decimalToInt32(text);
            return kRegistryOk;
        }
        uint32_t stored = 0;
        const int32_t result = readRegistryNumber(resourceKeyPath(""), name, stored);
        // The stored 32-bit value is taken as signed, so 4294967295 gives -1.
        if (result == kRegistryOk) number = static_cast<int32_t>(stored);
        return result;
    } catch (const std::bad_alloc&) {
        return kRegistryOutOfMemory;
    }
}

int32_t setResource(const std::string& name, const std::string& text) {
    try {
        // Any non-zero write result is reported as 1.
        return writeRegistryValue(resourceKeyPath(""), name, Platform::RegistryValue::makeText(text)) == 0 ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int32_t readClientValue(const std::string& name, std::string& text) {
    return readInstalledModuleValue("Client", name, text);
}

int32_t readServerValue(const std::string& name, std::string& text) {
    return readInstalledModuleValue("Server", name, text);
}

}  // namespace Ulmaro
