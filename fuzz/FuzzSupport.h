#pragma once

#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/ProtocolHandler.h"
#include "platform/Clock.h"

namespace UlmaroFuzz {

// Drops every record: the texts are built, nothing is written.
class NullMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

// The protocol's pauses after empty receives take no time here.
class InstantClock : public Ulmaro::Platform::SystemClock {
public:
    void sleepMilliseconds(uint32_t) override {}
};

// Installs a protocol logging handle that writes nothing, at the given debug
// level, so every text is still built; returns its centre.
inline Ulmaro::SmartPointer<Ulmaro::LoggerCentre> installQuietProtocolLogger(int32_t debugLevel) {
    const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre(
        new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(new NullMessenger())));
    Ulmaro::ProtocolHandler::setLogger(Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre, 3)));
    Ulmaro::LoggerUnit::setDebugLevel(debugLevel);
    return centre;
}

}  // namespace UlmaroFuzz
