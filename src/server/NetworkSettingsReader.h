#pragma once

#include <cstdint>
#include <string>

#include "network/NetworkSettings.h"

namespace Ulmaro {

class ConfReader;

// Reads the settings that place a server among others from its
// configuration: the address it listens on, the upstream server's port, and
// who may connect and send control requests. Each reader leaves its outputs as they were and says
// why, with the key, when a value is there but unusable; a missing key gives
// the default, which is what a server without the setting does. Only static
// members, usable from any thread.
class NetworkSettingsReader {
public:
    NetworkSettingsReader() = delete;

    // 0 for every address.
    static bool readListenAddress(const ConfReader& reader, uint32_t& address, std::string& error);
    // 0 when neither "upstream-port" nor "server-port" gives a port.
    static bool readUpstreamPort(const ConfReader& reader, uint16_t& port, std::string& error);
    static bool readAccessLists(const ConfReader& reader, NetworkSettings::AccessLists& lists, std::string& error);
    // Every setting above at once: the first unusable one.
    static bool check(const ConfReader& reader, std::string& error);
};

}  // namespace Ulmaro
