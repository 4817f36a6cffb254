/*
 * Forwards the protocol side's log calls to the LoggerUnit it holds and drops them when it holds
 * none. Debug texts are first checked against the process-wide debug level, so a caller can use
 * wants to skip building a text that would be dropped.
 */
#include "network/ProtocolLog.h"

namespace Ulmaro {

// Makes the same test as debug, so a true answer means the text would be written.
bool ProtocolLog::wants(int32_t level) const { return level <= LoggerUnit::getDebugLevel() && !unit_.isNull(); }

void ProtocolLog::debug(int32_t level, const std::string& text) const {
    // With a debug level of 1, a level-4 text returns here before the unit is touched.
    if (level > LoggerUnit::getDebugLevel() || unit_.isNull()) return;
    unit_->debug(level, text);
}

void ProtocolLog::notice(int32_t number, const ParamStream& params) const {
    if (!unit_.isNull()) unit_->notice(number, params);
}

void ProtocolLog::warning(int32_t number, const ParamStream& params) const {
    if (!unit_.isNull()) unit_->warning(number, params);
}

void ProtocolLog::error(int32_t number, const ParamStream& params) const {
    if (!unit_.isNull()) unit_->error(number, params);
}

void ProtocolLog::fatal(int32_t number, const ParamStream& params) const {
    if (!unit_.isNull()) unit_->fatal(number, params);
}

ParamStream ProtocolLog::text(const std::string& value) {
    ParamStream params;
    params.appendString(value);
    return params;
}

}  // namespace Ulmaro
