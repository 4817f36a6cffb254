#pragma once

namespace UlmaroCorelib {

// The base of bus message payloads.
class ImsMessageParameter {
public:
    ImsMessageParameter() = default;
    ImsMessageParameter(const ImsMessageParameter&) = default;
    ImsMessageParameter& operator=(const ImsMessageParameter&) = default;
    virtual ~ImsMessageParameter() = default;
};

}  // namespace UlmaroCorelib
