/*
 * Parses a port from decimal text made of one to five digits only, with no sign or space, naming 1
 * to 65535; port changes only on success.
 */
#include "network/NetworkSettings.h"

namespace Ulmaro {

bool NetworkSettings::parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace Ulmaro
