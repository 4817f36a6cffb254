#pragma once

#include <cstdint>
#include <string>

#include "platform/TlsSettings.h"

namespace Ulmaro {

class ConfReader;

// The TLS settings of the configuration: of the TLS listener beside the
// plain port, and of the sender's link to the upstream server. Each reader
// leaves its outputs as they were and says why, with the key, when a value
// is there but unusable; a missing key gives the default. Whether the files
// can be used is the TLS context's to say. Only static members, usable from
// any thread.
class TlsSettingsReader {
public:
    TlsSettingsReader() = delete;

    // The TLS port (0: none) and what the listener shows and checks.
    static bool readListener(const ConfReader& reader, uint16_t& port, Platform::TlsSettings& settings,
                             std::string& error);
    // Whether the sender speaks TLS, and what it checks the upstream server
    // against: "upstream-ca", and "server-name" as the name its certificate
    // must carry; what it shows: "upstream-certificate" and "upstream-key".
    static bool readUpstream(const ConfReader& reader, bool& enabled, Platform::TlsSettings& settings,
                             std::string& error);
    // Every setting above at once: the first unusable one.
    static bool check(const ConfReader& reader, std::string& error);
    // "1.2" or "1.3" exactly.
    static bool parseVersion(const std::string& text, Platform::TlsVersion& version);
};

}  // namespace Ulmaro
