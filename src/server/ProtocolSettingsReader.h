#pragma once

#include <string>

#include "network/ProtocolSettings.h"

namespace Ulmaro {

class ConfReader;

// Reads the protocol side's settings from the server's configuration. Only
// static members, usable from any thread.
class ProtocolSettingsReader {
public:
    ProtocolSettingsReader() = delete;

    // The settings of the configuration. What it leaves out keeps its
    // default, except that a missing status-check switch, and access lists
    // that cannot be used, keep the ones of previous; accessError then says
    // why the lists were not taken.
    static ProtocolSettings read(const ConfReader& reader, const ProtocolSettings& previous, std::string& accessError);
};

}  // namespace Ulmaro
