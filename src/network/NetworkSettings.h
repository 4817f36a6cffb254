#pragma once

#include <cstdint>
#include <string>

#include "common/AddressBlocks.h"

namespace Ulmaro {

// The settings that place a server among others, as plain values: who may
// connect and send control requests. The server's settings read them from
// its configuration. Only static members, usable from any thread.
class NetworkSettings {
public:
    // Both lists of who may do what.
    struct AccessLists {
        AddressBlocks allow;
        AddressBlocks controlAllow;
    };

    NetworkSettings() = delete;

    // "1" to "65535" exactly.
    static bool parsePort(const std::string& text, uint16_t& port);
};

}  // namespace Ulmaro
