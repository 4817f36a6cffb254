/*
 * Wraps a core's protocol log so that logging never throws into a job run: each call swallows any
 * Exception or std::exception the log raises, dropping that line.
 */
#include "server/JobLog.h"

#include <exception>

#include "common/Exception.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

void JobLog::debug(int32_t level, const std::string& format, const ParamStream& params) const {
    // The level test comes first, so a filtered line costs no further call; a null unit drops the
    // line instead of failing.
    if (level > LoggerUnit::getDebugLevel() || log_.unit().isNull()) return;
    try {
        log_.unit()->debug(level, format, params);
    } catch (const Exception&) {
        // Logging must not end a run.
    } catch (const std::exception&) {
    }
}

void JobLog::error(int32_t number, const ParamStream& params) const {
    try {
        log_.error(number, params);
    } catch (const Exception&) {
        // Logging must not end a run.
    } catch (const std::exception&) {
    }
}

void JobLog::notice(int32_t number, const ParamStream& params) const {
    try {
        log_.notice(number, params);
    } catch (const Exception&) {
        // Logging must not end a run.
    } catch (const std::exception&) {
    }
}

// One- and two-text parameter lists for the messages that take them.
ParamStream JobLog::text(const std::string& value) {
    ParamStream params;
    params.appendString(value);
    return params;
}

ParamStream JobLog::texts(const std::string& first, const std::string& second) {
    ParamStream params;
    params.appendString(first).appendString(second);
    return params;
}

}  // namespace Ulmaro
