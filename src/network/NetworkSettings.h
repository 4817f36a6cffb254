#pragma once

#include <cstdint>
#include <string>

#include "common/AddressBlocks.h"

namespace Ulmaro {

class ConfReader;

// The settings that place a server among others: the address it listens on,
// the upstream server's port, and who may connect and send control
// requests. Each reader leaves its outputs as they were and says why, with
// the key, when a value is there but unusable; a missing key gives the
// default, which is what a server without the setting does. Only static
// members, usable from any thread.
class NetworkSettings {
public:
    // Both lists of who may do what.
    struct AccessLists {
        AddressBlocks allow;
        AddressBlocks controlAllow;
    };

    NetworkSettings() = delete;

    // 0 for every address.
    static bool readListenAddress(const ConfReader& reader, uint32_t& address, std::string& error);
    // 0 when neither key gives a port.
    static bool readUpstreamPort(const ConfReader& reader, uint16_t& port, std::string& error);
    static bool readAccessLists(const ConfReader& reader, AccessLists& lists, std::string& error);
    // Every setting above at once: the first unusable one.
    static bool check(const ConfReader& reader, std::string& error);

    // "1" to "65535" exactly.
    static bool parsePort(const std::string& text, uint16_t& port);
};

}  // namespace Ulmaro
