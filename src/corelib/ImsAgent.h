#pragma once

#include <cstdint>
#include <string>

#include "corelib/Exception.h"
#include "corelib/ImsMessage.h"
#include "corelib/ImsParticipant.h"

namespace UlmaroCorelib {

class Ims;

// A participant of the bus: sets hooks, sends messages and answers them
// (1 not handled, 2 handled, 3 handled and stop), tracing its bus calls
// through the participants' logger. Its handlers may be called from any
// sending thread; its destruction removes its hooks and waits for calls of
// other threads into it to end. A derived class whose handlers use its own
// members calls detach() first in its destructor, before they go.
class ImsAgent : public ImsParticipant {
public:
    class Hook_Duplicate : public Exception {
    public:
        Hook_Duplicate(const std::string& sourceTag, const Exception& cause);
    };

    explicit ImsAgent(const std::string& name);
    ~ImsAgent() override;
    ImsAgent(const ImsAgent&) = delete;
    ImsAgent& operator=(const ImsAgent&) = delete;

    int32_t handleMessage(const ImsMessage& message) override;
    int32_t handleHookedMessage(uint64_t hookId, const ImsMessage& message) override;

    // The new hook id, 0 without a bus. Throws ImsAgent::Hook_Duplicate.
    uint64_t setMessageHook(bool once, const std::string& general, const std::string& group,
                            const std::string& message, int32_t table);
    bool removeMessageHook(uint64_t hookId);
    // To one recipient, past the hooks: true when it did not answer 1.
    bool sendMessage(ImsParticipant& recipient, const ImsMessage& message);
    // To the bus's hooks.
    bool sendMessage(const ImsMessage& message);

    const std::string& getName() const override { return name_; }

protected:
    // Removes every hook of this agent and waits until no other thread is in
    // one of its handlers; the bus never calls it again.
    void detach();

private:
    Ims* bus_ = nullptr;
    const std::string name_;
    // Agents named "logger" write no traces about their own bus calls.
    const bool quiet_;
};

}  // namespace UlmaroCorelib
