/*
 * Error type of the JobSpec module, with module id 62 and codes 0 to 5, whose names and texts
 * describe() supplies.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class JobSpecException : public Exception {
public:
    enum Code : int32_t {
        JS_LOCKED = 1,
        JS_NOT_LOCKED = 2,
        JS_PARAM_NOT_SET = 3,
        JS_UNABLE_TO_ALLOCATE = 4,
        JS_WRONG_TYPE = 5,
        JS_NONE = 0,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 62; }
};

}  // namespace Ulmaro
