#pragma once

#include <cstdint>
#include <string>

#include "corelib/ImsMessage.h"

namespace UlmaroCorelib {

// What the bus and the agents see of a participant: the bus calls its hooked
// handler, an agent its handler for messages sent straight to it. Both run on
// the sending thread, so an implementation may be called from several
// threads at once.
class ImsParticipant {
public:
    virtual ~ImsParticipant() = default;

    // Answers 1 (not handled), 2 (handled) or 3 (handled, offer it no further).
    virtual int32_t handleMessage(const ImsMessage& message) = 0;
    virtual int32_t handleHookedMessage(uint64_t hookId, const ImsMessage& message) = 0;
    virtual const std::string& getName() const = 0;
};

}  // namespace UlmaroCorelib
