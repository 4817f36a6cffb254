#pragma once

#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "logger/LoggerAgent.h"

namespace Ulmaro {

// One output of the logger base: which records pass and where they go. A
// channel in the logger base's list is never changed; a reconfiguration
// replaces it by a changed copy.
struct ChannelT {
    std::string name;
    // A coded message passes when its severity is at least this.
    int32_t severity = 0;
    // A debug text passes when its level is at most this.
    int32_t debugLevel = 0;
    // May be empty.
    SmartPointer<LoggerAgent> agent;
    // Configured and kept; the writing path does not use it.
    int32_t bufferSize = 40;
};

}  // namespace Ulmaro
