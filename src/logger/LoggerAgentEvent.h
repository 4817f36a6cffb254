#pragma once

#include <string>

#include "logger/LoggerAgent.h"

namespace Ulmaro {

// Reports lines in the event form to the system's event log. The first
// character of a line chooses the event type and is not reported: '0'
// information, '1' warning, '9' (a debug text) nothing, any other an error.
class LoggerAgentEvent : public LoggerAgent {
public:
    LoggerAgentEvent();

    std::string getTarget() const override;
    bool write(const std::string& line) override;
};

}  // namespace Ulmaro
