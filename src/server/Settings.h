#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Ulmaro {

class CheckedConfiguration;

// The server's own settings of one configuration, read once from the bytes
// that were checked (through the checked configuration's reader, never the
// live one): the ports and the directories. Made whole by from() and never
// changed afterwards; a reload makes new ones and the core swaps them in
// whole, so whoever still holds the ones before (a thread counting the
// incoming directory, say) keeps a view of one configuration. Safe to share
// between threads.
struct Settings {
    struct Network {
        // "protocol.network.server-port"; 0 when it is missing or no port.
        uint16_t plainPort = 0;
        // "protocol.network.tls.port" with usable TLS settings; 0 otherwise.
        uint16_t tlsPort = 0;
    };
    struct Directories {
        // "Ulmaro.directories.incoming", with its separator; empty when not set.
        std::string incoming;
    };

    static std::shared_ptr<const Settings> from(const CheckedConfiguration& checked);

    Network network;
    Directories directories;
};

}  // namespace Ulmaro
