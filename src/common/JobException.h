/*
 * Declares the exception for failed job operations: codes 0 to 8, whose texts come from
 * JobException.cpp, and module id 61 from getModuleId.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class JobException : public Exception {
public:
    enum Code : int32_t {
        JB_NONE = 0,
        JB_NEVER_STARTED = 1,
        JB_UNABLE_TO_START = 2,
        JB_UNABLE_TO_TERMINATE = 3,
        JB_STILL_RUNNING = 4,
        JB_UNKNOWN_ERROR = 5,
        JB_MEM = 6,
        JB_PROCESS = 7,
        JB_THREAD = 8,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 61; }
};

}  // namespace Ulmaro
