#include "server/ClientInfo.h"

#include "common/StringUtils.h"
#include "server/InstanceNames.h"

namespace Ulmaro {

bool ClientInfo::isAddressText(const std::string& text) { return Ulmaro::isAddressText(text); }

std::string ClientInfo::shortHostName(const std::string& name) {
    if (isAddressText(name)) return name;
    return name.substr(0, name.find('.'));
}

std::string ClientInfo::keyOf(const std::string& name) { return toLowerCopy(shortHostName(name)); }

}  // namespace Ulmaro
