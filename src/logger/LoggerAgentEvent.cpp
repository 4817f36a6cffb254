#include "logger/LoggerAgentEvent.h"

#include "platform/EventSink.h"

namespace Ulmaro {

LoggerAgentEvent::LoggerAgentEvent() : LoggerAgent(1, KIND_EVENT) {}

std::string LoggerAgentEvent::getTarget() const { return kSystemTarget; }

bool LoggerAgentEvent::write(const std::string& line) {
    if (line.empty()) return false;
    Platform::EventType type = Platform::EventType::Error;
    switch (line[0]) {
        case '0': type = Platform::EventType::Information; break;
        case '1': type = Platform::EventType::Warning; break;
        case '9': return false;
        default: break;
    }
    // syslog takes each message whole, so reports need no lock of their own:
    // a lock that is busy would only lose the event.
    try {
        return Platform::currentEventSink().report(type, line.substr(1));
    } catch (...) {
        return false;
    }
}

}  // namespace Ulmaro
