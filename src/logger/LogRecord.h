#pragma once

#include <cstdint>
#include <string>

#include "common/DateTime.h"

namespace Ulmaro {

// One log record on its way from a logging unit to the log agents.
struct LogRecord {
    static constexpr uint8_t KIND_DEBUG = 0;
    static constexpr uint8_t KIND_CODED = 1;
    // The message number of every debug text.
    static constexpr int32_t DEBUG_MESSAGE_NUMBER = 99999;

    uint8_t kind = KIND_DEBUG;
    int32_t sourceId = 0;
    int32_t moduleId = 0;
    DateTime time{0};
    // Coded messages: 0 (NOTICE) to 4 (FATAL).
    int32_t severity = 0;
    // Debug texts: 0 to 5.
    int32_t debugLevel = 0;
    int32_t messageNumber = 0;
    // A debug text, or the parameter text of a coded message (replaced by the
    // finished message once its catalogue text was found).
    std::string text;
    uint32_t threadId = 0;
    // A coded message logged each time, never dropped as a repeat.
    bool eachTime = false;

    bool isCoded() const { return kind == KIND_CODED; }
};

}  // namespace Ulmaro
