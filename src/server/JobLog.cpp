#include "server/JobLog.h"

#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "network/ProtocolHandler.h"

namespace Ulmaro::JobLog {

namespace {

void coded(int32_t severity, int32_t number, const ParamStream& params) {
    try {
        const SmartPointer<LoggerUnit> unit = ProtocolHandler::findLogger();
        if (unit.isNull()) return;
        if (severity == LogCommons::ERROR) {
            unit->error(number, params);
        } else {
            unit->notice(number, params);
        }
    } catch (...) {
        // Logging must not end a run.
    }
}

}  // namespace

bool wants(int32_t level) { return level <= LoggerUnit::getDebugLevel() && ProtocolHandler::hasLogger(); }

void debug(int32_t level, const std::string& format, const ParamStream& params) {
    if (level > LoggerUnit::getDebugLevel()) return;
    try {
        const SmartPointer<LoggerUnit> unit = ProtocolHandler::findLogger();
        if (!unit.isNull()) unit->debug(level, format, params);
    } catch (...) {
        // Logging must not end a run.
    }
}

void error(int32_t number, const ParamStream& params) { coded(LogCommons::ERROR, number, params); }

void notice(int32_t number, const ParamStream& params) { coded(LogCommons::NOTICE, number, params); }

ParamStream text(const std::string& value) {
    ParamStream params;
    params.appendString(value);
    return params;
}

ParamStream texts(const std::string& first, const std::string& second) {
    ParamStream params;
    params.appendString(first).appendString(second);
    return params;
}

}  // namespace Ulmaro::JobLog
