#pragma once

#include <cstdint>
#include <string>

// The resource values as seen by an installation of a given module type
// ("Server", "Client" or empty): the resource key and the registry texts with
// their resource references expanded. Resources reads them for the module
// type of the installation facts, and SystemInfo for the facts it is filling.
// Each operation returns its result and never throws.
namespace Ulmaro {

// The resource key below HKEY_LOCAL_MACHINE: the key named by ULMARO_ENV when
// that key exists; otherwise "SOFTWARE\Ulmaro\" and the module key, else the
// module type, when that key exists (once found, for the life of the
// process), else "Resources".
std::string resourceKeyPathFor(const std::string& moduleKey, const std::string& moduleType);

// A text value: 0 and the text, with trailing zero bytes cut and resource
// references "${name}" replaced by the resource's value (an environment
// variable of the name, else the value below the resource key of the module
// type); 1 out of memory, 2 key or value missing (or unreadable), 3 a number
// value.
int32_t readRegistryString(const std::string& keyPath, const std::string& valueName, std::string& text,
                           const std::string& moduleType);

// A text value of the resource key of a module key ("Client" or "Server").
int32_t readModuleValue(const std::string& moduleKey, const std::string& moduleType, const std::string& name,
                        std::string& text);

// How deep resource references are followed: a reference met deeper, or one
// to a value whose expansion is under way, stays as it is.
constexpr int32_t kReferenceDepthLimit = 8;

// Tests only: forgets which module keys existed, so that the next call looks again.
void forgetResourceKeysForTesting();

}  // namespace Ulmaro
