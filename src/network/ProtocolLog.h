#pragma once

#include <cstdint>
#include <string>

#include "logger/ParamStream.h"

// The logging of the protocol side (module 3) through the registry's logging
// handle. A debug text is only built and written when its level passes the
// process-wide debug level and the handle is set; a coded message waits for
// the handle (ProtocolHandler's rules).
namespace Ulmaro::ProtocolLog {

// Whether a debug text of the level would be written: ask before building it.
bool wants(int32_t level);
void debug(int32_t level, const std::string& text);

void notice(int32_t number, const ParamStream& params = ParamStream());
void warning(int32_t number, const ParamStream& params = ParamStream());
void error(int32_t number, const ParamStream& params = ParamStream());
void fatal(int32_t number, const ParamStream& params = ParamStream());

// One text parameter, the commonest list.
ParamStream text(const std::string& value);

}  // namespace Ulmaro::ProtocolLog
