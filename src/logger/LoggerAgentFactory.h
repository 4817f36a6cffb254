#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "logger/LoggerAgent.h"

namespace Ulmaro {

// Makes the agents of the targets that configurations name, and names the
// target of an agent. Nothing to hold: safe from any thread.
class LoggerAgentFactory {
public:
    LoggerAgentFactory() = delete;

    // "system:" or "file:///" followed by a path; false (the handle unchanged)
    // for any other target.
    static bool createAgent(const std::string& target, SmartPointer<LoggerAgent>& agent);
    // "file:///" or "system:" by the agent's kind; empty for an empty handle.
    static std::string agentTarget(const SmartPointer<LoggerAgent>& agent);
};

}  // namespace Ulmaro
