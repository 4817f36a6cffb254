#pragma once

#include <cstdint>
#include <string>

#include "logger/ParamStream.h"
#include "network/ProtocolLog.h"

namespace Ulmaro {

// The logging of job runs and launchers through the protocol side's unit
// (module 3) of the core they run for. A line is dropped when there is no
// unit, so a run during teardown never waits for logging and never throws
// from it. A copy is used by one thread at a time.
class JobLog {
public:
    JobLog() = default;
    explicit JobLog(ProtocolLog log) : log_(std::move(log)) {}

    // Whether a debug text of the level would be written: ask before building it.
    bool wants(int32_t level) const { return log_.wants(level); }
    // The format's "%s" and "%i" take the parameters in order.
    void debug(int32_t level, const std::string& format, const ParamStream& params = ParamStream()) const;

    void error(int32_t number, const ParamStream& params = ParamStream()) const;
    void notice(int32_t number, const ParamStream& params = ParamStream()) const;

    const ProtocolLog& protocolLog() const { return log_; }

    // The parameter lists of the commonest messages.
    static ParamStream text(const std::string& value);
    static ParamStream texts(const std::string& first, const std::string& second);

private:
    ProtocolLog log_;
};

}  // namespace Ulmaro
