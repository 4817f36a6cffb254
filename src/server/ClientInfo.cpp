#include "server/ClientInfo.h"

#include "common/StringUtils.h"

namespace Ulmaro {

bool ClientInfo::isAddressText(const std::string& text) {
    for (const char c : text) {
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool punctuation = c > ' ' && c < 0x7F && !letterOrDigit;
        if (!hexDigit && !punctuation) return false;
    }
    return true;
}

std::string ClientInfo::shortHostName(const std::string& name) {
    if (isAddressText(name)) return name;
    return name.substr(0, name.find('.'));
}

std::string ClientInfo::keyOf(const std::string& name) { return toLowerCopy(shortHostName(name)); }

}  // namespace Ulmaro
