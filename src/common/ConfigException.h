/*
 * Declares the configuration module's exception, with codes for memory and syntax failures, as
 * module id 1.
 */
#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class ConfigException : public Exception {
public:
    enum Code : int32_t {
        CF_MEM = 0,
        CF_CONF = 1,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 1; }
};

}  // namespace Ulmaro
