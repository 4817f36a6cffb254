/*
 * Connects a participant to the shared bus. The constructor finds the bus once, and hook, removal
 * and send calls go to it, each first traced through the agent logger unless the agent is quiet.
 * Without a bus, hook calls return 0 or false and broadcasts report not handled, while direct
 * sends still reach the recipient.
 */
#include "corelib/ImsAgent.h"

#include "corelib/Ims.h"
#include "corelib/Logger.h"

namespace UlmaroCorelib {

ImsAgent::Hook_Duplicate::Hook_Duplicate(const std::string& sourceTag, const Exception& cause)
    : Exception(sourceTag, cause) {
    setName("Hook_Duplicate");
}

ImsAgent::ImsAgent(const std::string& name) : name_(name), quiet_(name == "logger") {
    // A logger that is still unnamed or named "anonymous" is renamed "imsagent".
    if (!quiet_) {
        Logger& logger = agentLogger();
        const std::string loggerName = logger.getLoggerName();
        if (loggerName.empty() || loggerName == "anonymous") logger.setLoggerName("imsagent");
    }
    bus_ = Ims::findInstance();
}

// Exceptions from detach are dropped so that destruction never throws.
ImsAgent::~ImsAgent() {
    try {
        detach();
    } catch (...) {
    }
}

void ImsAgent::detach() {
    // Removes this agent's hooks and waits out other threads' calls into it; with no bus there is
    // nothing to do.
    if (bus_ != nullptr) bus_->removeParticipant(this);
}

int32_t ImsAgent::handleMessage(const ImsMessage&) { return Ims::kNotHandled; }

int32_t ImsAgent::handleHookedMessage(uint64_t, const ImsMessage&) { return Ims::kNotHandled; }

uint64_t ImsAgent::setMessageHook(bool once, const std::string& general, const std::string& group,
                                  const std::string& message, int32_t table) {
    // Hooks with the general type "debug" are not traced.
    if (!quiet_ && general != "debug" && agentLogger().isTraced(5)) {
        ParamStream params;
        params.writeString(once ? "yes" : "no").writeString(general).writeString(group).writeString(message);
        agentLogger().trace5(
            "ImsAgent::setMessageHook: Setting hook:\n\tHook only once   : %s\n\tGeneral type glob: %\n\tGroup "
            "type glob  : %\n\tMessage type glob: %",
            params);
    }
    if (bus_ == nullptr) return 0;
    try {
        return bus_->setHook(this, once, general, group, message, table);
    } catch (const Ims::Hook_Duplicate& caught) {
        // The bus's exception is kept as the cause of the agent's own Hook_Duplicate.
        throw Hook_Duplicate(makeSourceTag(__FILE__, __LINE__), caught);
    }
}

bool ImsAgent::removeMessageHook(uint64_t hookId) {
    if (!quiet_ && agentLogger().isTraced(5)) {
        ParamStream params;
        params.writeUInt64(hookId);
        agentLogger().trace5("ImsAgent::removeMessageHook: Removing hook %", params);
    }
    return bus_ != nullptr && bus_->removeHook(hookId);
}

bool ImsAgent::sendMessage(ImsParticipant& recipient, const ImsMessage& message) {
    if (!quiet_ && message.getType().general != "debug" && agentLogger().isTraced(7)) {
        ParamStream params;
        params.writeString(recipient.getName()).writeString(message.describe());
        agentLogger().trace7("ImsAgent::sendMessage: To \"%\":\n%", params);
    }
    // The message goes straight to the recipient's handleMessage, and any answer other than 1
    // gives true.
    return recipient.handleMessage(message) != Ims::kNotHandled;
}

bool ImsAgent::sendMessage(const ImsMessage& message) {
    if (!quiet_ && message.getType().general != "debug" && agentLogger().isTraced(7)) {
        ParamStream params;
        params.writeString(message.describe());
        agentLogger().trace7("ImsAgent::sendMessage:\n%", params);
    }
    return bus_ != nullptr && bus_->dispatch(message);
}

}  // namespace UlmaroCorelib
