/*
 * Reads and sets variables of the process environment through the C library.
 * getEnvironmentVariable tries the exact name through getExactEnvironmentVariable first, then
 * walks environ for a name equal without regard to case. All three functions refuse an empty name
 * or one holding '='.
 */
#include "platform/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

extern char** environ;

namespace Ulmaro::Platform {

bool getExactEnvironmentVariable(const std::string& name, std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    const char* exact = std::getenv(name.c_str());
    if (exact == nullptr) return false;
    value = exact;
    return true;
}

bool getEnvironmentVariable(const std::string& name, std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    if (getExactEnvironmentVariable(name, value)) return true;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        // The name part must have exactly the length of name, so "path" finds "PATH=/bin" but not
        // "PATHS=x".
        if (eq == nullptr || static_cast<size_t>(eq - *entry) != name.size()) continue;
        if (strncasecmp(*entry, name.c_str(), name.size()) == 0) {
            value = eq + 1;
            return true;
        }
    }
    return false;
}

int setEnvironmentVariable(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return EINVAL;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
}

}  // namespace Ulmaro::Platform
