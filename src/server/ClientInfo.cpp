/*
 * Helpers that turn host names into the store's keys, and the reading of a record's epoch text as
 * seconds.
 */
#include "server/ClientInfo.h"

#include <cerrno>
#include <cstdlib>

#include "common/StringUtils.h"
#include "server/InstanceNames.h"

namespace Ulmaro {

bool ClientInfo::isAddressText(const std::string& text) { return Ulmaro::isAddressText(text); }

std::string ClientInfo::shortHostName(const std::string& name) {
    if (isAddressText(name)) return name;
    // For example "build7.lan.example" gives "build7"; a name without '.' stays whole, since find
    // gives npos.
    return name.substr(0, name.find('.'));
}

std::string ClientInfo::keyOf(const std::string& name) { return toLowerCopy(shortHostName(name)); }

bool ClientInfo::greetedAt(int64_t& seconds) const {
    if (epoch.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch.c_str(), &end, 10);
    // errno catches an overflowing value; the end checks reject text without digits and trailing
    // text such as "12x".
    if (errno != 0 || end == epoch.c_str() || *end != '\0') return false;
    seconds = value;
    return true;
}

}  // namespace Ulmaro
