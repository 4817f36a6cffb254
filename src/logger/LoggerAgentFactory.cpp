/*
 * Maps configuration targets to agents and back. The exact text "system:" gives an event agent,
 * and a target starting with the file scheme gives a file agent for the path after it. agentTarget
 * gives back only the scheme, without a file agent's path.
 */
#include "logger/LoggerAgentFactory.h"

#include "common/StringUtils.h"
#include "logger/LoggerAgentEvent.h"
#include "logger/LoggerAgentFile.h"

namespace Ulmaro {

bool LoggerAgentFactory::createAgent(const std::string& target, SmartPointer<LoggerAgent>& agent) {
    if (target == LoggerAgent::kSystemTarget) {
        agent = SmartPointer<LoggerAgent>(new LoggerAgentEvent());
        return true;
    }
    if (!startsWith(target, LoggerAgent::kFileScheme)) return false;
    LoggerAgentFile* file = new LoggerAgentFile();
    SmartPointer<LoggerAgent> made(file);
    const size_t schemeLength = sizeof LoggerAgent::kFileScheme - 1;
    if (target.size() > schemeLength) file->setTarget(target.substr(schemeLength));
    agent = made;
    return true;
}

std::string LoggerAgentFactory::agentTarget(const SmartPointer<LoggerAgent>& agent) {
    const LoggerAgent* object = agent.get();
    if (object == nullptr) return std::string();
    switch (object->getKind()) {
        case LoggerAgent::KIND_FILE: return LoggerAgent::kFileScheme;
        case LoggerAgent::KIND_EVENT: return LoggerAgent::kSystemTarget;
        // KIND_FILE_THREAD and unknown kinds give an empty target.
        default: return std::string();
    }
}

}  // namespace Ulmaro
