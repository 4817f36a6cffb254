/*
 * Holds a message's three types and its optional payload, which is deleted with the message only
 * when ownsParameter was set.
 */
#include "corelib/ImsMessage.h"

namespace UlmaroCorelib {

ImsMessage::ImsMessage(const std::string& general, const std::string& group, const std::string& message,
                       ImsMessageParameter* parameter, bool ownsParameter)
    : type_{general, group, message}, parameter_(parameter), ownsParameter_(ownsParameter) {}

ImsMessage::~ImsMessage() {
    if (ownsParameter_) delete parameter_;
}

// Three tab-indented lines, used in the agent's send traces.
std::string ImsMessage::describe() const {
    return "\tGeneral type: " + type_.general + "\n\tGroup type  : " + type_.group + "\n\tMessage type: " +
           type_.message;
}

}  // namespace UlmaroCorelib
