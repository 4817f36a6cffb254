/*
 * Declares the Cron module's exception, whose codes cover memory, main loop state and a missing
 * message file, as module id 5.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class CronException : public Exception {
public:
    enum Code : int32_t {
        CR_NONE = 0,
        CR_MEM = 1,
        CR_IS_RUNNING = 2,
        CR_NOT_RUNNING = 3,
        CR_NO_MESSAGE_FILE = 4,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 5; }
};

}  // namespace Ulmaro
