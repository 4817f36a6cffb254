#pragma once

#include <cstdint>
#include <string>

#include "common/AddressBlocks.h"

namespace Ulmaro {

class ConfReader;

// The settings that place a server among others, as plain values: who may
// connect and send control requests, and the upstream server's port. The
// server's settings read them from its configuration. Only static members,
// usable from any thread.
class NetworkSettings {
public:
    // Both lists of who may do what.
    struct AccessLists {
        AddressBlocks allow;
        AddressBlocks controlAllow;
    };

    NetworkSettings() = delete;

    // 0 when neither key gives a port; leaves port as it was and says why,
    // with the key, when the value is there but unusable.
    static bool readUpstreamPort(const ConfReader& reader, uint16_t& port, std::string& error);

    // "1" to "65535" exactly.
    static bool parsePort(const std::string& text, uint16_t& port);
};

}  // namespace Ulmaro
