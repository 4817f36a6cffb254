#pragma once

#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"

namespace Ulmaro {

// The logging of the protocol side (module 3) through the logging handle of
// the core it works for, handed down with the socket, the conversation or
// the session. A debug text is only built and written when its level passes
// the process-wide debug level; without a handle (a conversation of its own
// in a test, say) nothing is written. Copies share the handle. A copy is used
// by one thread at a time; the handle behind it may be used from any.
class ProtocolLog {
public:
    ProtocolLog() = default;
    explicit ProtocolLog(SmartPointer<LoggerUnit> unit) : unit_(std::move(unit)) {}

    // Whether a debug text of the level would be written: ask before building it.
    bool wants(int32_t level) const;
    void debug(int32_t level, const std::string& text) const;

    void notice(int32_t number, const ParamStream& params = ParamStream()) const;
    void warning(int32_t number, const ParamStream& params = ParamStream()) const;
    void error(int32_t number, const ParamStream& params = ParamStream()) const;
    void fatal(int32_t number, const ParamStream& params = ParamStream()) const;

    const SmartPointer<LoggerUnit>& unit() const { return unit_; }

    // One text parameter, the commonest list.
    static ParamStream text(const std::string& value);

private:
    SmartPointer<LoggerUnit> unit_;
};

}  // namespace Ulmaro
