#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A text value as stored: 0 and the text, with trailing zero bytes cut; 1 out
// of memory, 2 key or value missing (or unreadable), 3 a number value.
// ResourceReader's readRegistryString expands its resource references.
int32_t readRegistryText(const std::string& keyPath, const std::string& valueName, std::string& text);
// A number value: 0 and the number; 2 key or value missing, 3 a text value.
int32_t readRegistryNumber(const std::string& keyPath, const std::string& valueName, uint32_t& number);
// True when the key exists and its sub keys can be listed.
bool registryKeyExists(const std::string& keyPath);
// The value names of a key in lower case, sorted; none when it cannot be read.
std::vector<std::string> lowerCaseValueNames(const std::string& keyPath);
// Stores a value, creating its key when missing: 0 when written, else 1.
// When the key cannot be opened or created it says so on the standard output.
int32_t writeRegistryValue(const std::string& keyPath, const std::string& valueName,
                           const Platform::RegistryValue& value);

// Only a 32-bit program on 64-bit Windows sees another registry view; there
// is none here.
bool isWow64();

}  // namespace Ulmaro
