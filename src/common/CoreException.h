#pragma once

#include "common/Exception.h"

namespace Ulmaro {

class CoreException : public Exception {
public:
    enum Code : int32_t {
        CO_NONE = 0,
        CO_INSTANCE = 1,
        CO_MAINLOGGER = 2,
        CO_MESSAGEFILE = 3,
        CO_MODULELOGGER = 4,
        CO_SYSINFO = 5,
        CO_MEM = 6,
        CO_CONFIGLOGGER = 7,
        CO_CONFIG = 8,
        CO_ERRORS = 9,
        CO_READ_CONFIG = 10,
        CO_PROTOCOLLOGGER = 11,
        CO_EXECINFOLOGGER = 12,
        CO_INSTALLDIR = 13,
        // Start-up cannot clear the shutdown signal; the table has no row for it.
        CO_CLEAR_SIGNAL = 16,
        // The first start found errors in the configuration (the extra text lists them).
        CO_CONFIG_ERRORS = 17,
        // The first start could not bind the configured port.
        CO_PORT = 18,
    };

    using Exception::Exception;

    std::string describe() const override;
    int32_t getModuleId() const override { return 0; }
};

}  // namespace Ulmaro
