#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// What an administrator can do about a port the server cannot bind: the
// key to change and, for a port that is in use, the case of a connection of
// this machine that holds it (also for a while after it closed, TIME-WAIT)
// when the port lies in the range the system gives outgoing connections.
// Stateless; safe from any thread.
class PortAdvice {
public:
    PortAdvice() = delete;

    // "port 27070: <error>: <why>; <what to do>", in one line.
    static std::string text(uint16_t port, int32_t error, const std::string& key, const std::string& confPath);
    // The same with the range given (tests); low > high when it is not known.
    static std::string text(uint16_t port, int32_t error, const std::string& key, const std::string& confPath,
                            uint16_t ephemeralLow, uint16_t ephemeralHigh);
};

}  // namespace Ulmaro
