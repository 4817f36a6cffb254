#pragma once

#include <string>

#include "corelib/ImsMessageParameter.h"
#include "corelib/ImsMessageType.h"

namespace UlmaroCorelib {

// A message in flight on the bus, with an optional payload that it destroys
// when it owns it. Belongs to the sending thread; handlers run on it.
class ImsMessage {
public:
    ImsMessage(const std::string& general, const std::string& group, const std::string& message,
               ImsMessageParameter* parameter = nullptr, bool ownsParameter = false);
    ~ImsMessage();
    ImsMessage(const ImsMessage&) = delete;
    ImsMessage& operator=(const ImsMessage&) = delete;

    const ImsMessageType& getType() const { return type_; }
    ImsMessageParameter* getParameter() const { return parameter_; }
    // "\tGeneral type: ...\n\tGroup type  : ...\n\tMessage type: ..."
    std::string describe() const;

private:
    ImsMessageType type_;
    ImsMessageParameter* parameter_;
    bool ownsParameter_;
};

}  // namespace UlmaroCorelib
