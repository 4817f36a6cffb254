#include "network/ProtocolLog.h"

#include "logger/LoggerUnit.h"
#include "network/ProtocolHandler.h"

namespace Ulmaro::ProtocolLog {

bool wants(int32_t level) { return level <= LoggerUnit::getDebugLevel() && ProtocolHandler::hasLogger(); }

void debug(int32_t level, const std::string& text) {
    if (level > LoggerUnit::getDebugLevel()) return;
    const SmartPointer<LoggerUnit> logger = ProtocolHandler::findLogger();
    if (!logger.isNull()) logger->debug(level, text);
}

void notice(int32_t number, const ParamStream& params) { ProtocolHandler::getLoggerHandle()->notice(number, params); }

void warning(int32_t number, const ParamStream& params) { ProtocolHandler::getLoggerHandle()->warning(number, params); }

void error(int32_t number, const ParamStream& params) { ProtocolHandler::getLoggerHandle()->error(number, params); }

void fatal(int32_t number, const ParamStream& params) { ProtocolHandler::getLoggerHandle()->fatal(number, params); }

ParamStream text(const std::string& value) {
    ParamStream params;
    params.appendString(value);
    return params;
}

}  // namespace Ulmaro::ProtocolLog
