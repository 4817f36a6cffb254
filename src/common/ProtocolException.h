/*
 * Declares the protocol and network exception kind, with its numbered codes (14 is skipped) and
 * module id 3. The codes must stay in step with the rows that describe() looks up.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class ProtocolException : public Exception {
public:
    enum Code : int32_t {
        PR_MEM = 1,
        PR_MULTIPLE = 2,
        PR_FATAL = 3,
        PR_TYPE_LENGTH = 4,
        PR_SEND = 5,
        PR_RECEIVE = 6,
        PR_MISSING_LOGGER = 7,
        PR_SOCKET_CLOSED = 8,
        PR_TYPE = 9,
        PR_UNKNOWN = 10,
        PR_INVALID_JOB_NO = 11,
        PR_CANNOT_RUN = 12,
        PR_PROCESS_ERROR = 13,
        PR_THREAD_ERROR = 15,
        PR_JOB_UNDEF = 16,
        PR_NONE = 0,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 3; }
};

}  // namespace Ulmaro
