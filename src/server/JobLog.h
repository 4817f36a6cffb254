#pragma once

#include <cstdint>
#include <string>

#include "logger/ParamStream.h"

// The logging of job runs and launchers: the protocol side's unit (module 3),
// taken without waiting. A line is dropped when there is no unit, so a run
// during teardown never waits for logging and never throws from it.
namespace Ulmaro::JobLog {

// Whether a debug text of the level would be written: ask before building it.
bool wants(int32_t level);
// The format's "%s" and "%i" take the parameters in order.
void debug(int32_t level, const std::string& format, const ParamStream& params = ParamStream());

void error(int32_t number, const ParamStream& params = ParamStream());
void notice(int32_t number, const ParamStream& params = ParamStream());

// The parameter lists of the commonest messages.
ParamStream text(const std::string& value);
ParamStream texts(const std::string& first, const std::string& second);

}  // namespace Ulmaro::JobLog
