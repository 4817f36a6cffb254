/*
 * Declares the exception that the time classes throw: a Code enum naming each range or format
 * error, a describe override that turns a code into text, and the fixed module id 4.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class TimeException : public Exception {
public:
    enum Code : int32_t {
        TM_NONE = 0,
        TM_DAYS = 1,
        TM_HOURS = 2,
        TM_MINUTES = 3,
        TM_SECONDS = 4,
        TM_YEAR = 5,
        TM_MONTH = 6,
        TM_DAY = 7,
        TM_DATETIME = 8,
        TM_ANCIENT = 9,
        TM_INPUT = 10,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 4; }
};

}  // namespace Ulmaro
