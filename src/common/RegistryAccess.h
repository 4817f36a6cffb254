#pragma once

#include <cstdint>
#include <string>

#include "platform/RegistryValue.h"

// The registry access layer over the resource store. Key paths are relative
// to the current root; "\" and "/" separate their components. Nothing here
// throws.
namespace Ulmaro {

// Result codes of the reads.
constexpr int32_t kRegistryOk = 0;
constexpr int32_t kRegistryOutOfMemory = 1;
constexpr int32_t kRegistryMissing = 2;
constexpr int32_t kRegistryWrongType = 3;

// Makes one of the five standard roots (HKEY_LOCAL_MACHINE, ...) the current
// root; false, leaving the root as it was, for any other name. The root is
// HKEY_LOCAL_MACHINE from the start.
bool selectRegistryRoot(const std::string& name);
std::string currentRegistryRoot();

// A text value: 0 and the text, with trailing zero bytes cut and resource
// references "${name}" replaced by the resource's value; 1 out of memory,
// 2 key or value missing (or unreadable), 3 a number value.
int32_t readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& text);
// A number value: 0 and the number; 2 key or value missing, 3 a text value.
int32_t readRegistryNumber(const std::string& keyPath, const std::string& valueName, uint32_t& number);
// True when the key exists and its sub keys can be listed.
bool registryKeyExists(const std::string& keyPath);
// Stores a value, creating its key when missing: 0 when written, else 1.
// When the key cannot be opened or created it says so on the standard output.
int32_t writeRegistryValue(const std::string& keyPath, const std::string& valueName,
                           const Platform::RegistryValue& value);

// How deep resource references are followed: a reference met deeper, or one
// to a value whose expansion is under way, stays as it is.
constexpr int32_t kReferenceDepthLimit = 8;

}  // namespace Ulmaro
