/*
 * Builds a one-line bind-failure message from the port, the socket error, the configuration key
 * and the file. The advice depends on the error: an in-use port is split by whether it lies inside
 * the system's outgoing-connection port range, and EACCES below 1024 points at privileges.
 */
#include "server/PortAdvice.h"

#include <cerrno>

#include "common/StringUtils.h"
#include "platform/Network.h"

namespace Ulmaro {

std::string PortAdvice::text(uint16_t port, int32_t error, const std::string& key, const std::string& confPath) {
    uint16_t low = 1;
    uint16_t high = 0;
    // If the range cannot be read, low 1 above high 0 makes the range test below false for every
    // port, so in-use advice takes the form without the range.
    if (!Platform::readEphemeralPortRange(low, high)) {
        low = 1;
        high = 0;
    }
    return text(port, error, key, confPath, low, high);
}

std::string PortAdvice::text(uint16_t port, int32_t error, const std::string& key, const std::string& confPath,
                             uint16_t ephemeralLow, uint16_t ephemeralHigh) {
    const std::string name = std::to_string(port);
    std::string text = "port " + name + ": " + Platform::socketErrorDescription(error);
    const std::string change = "change " + key + " in " + quoted(confPath);
    if (error == EADDRINUSE) {
        text += ": another program listens on it, or a connection of this machine holds it";
        // With a range of 32768-60999, port 40000 gets the reservation advice and port 8080 gets
        // the ss command.
        if (port >= ephemeralLow && port <= ephemeralHigh) {
            text += " (it lies in " + std::to_string(ephemeralLow) + "-" + std::to_string(ephemeralHigh) +
                    ", the ports of outgoing connections, and one that closed keeps its port for a while: TIME-WAIT); " +
                    change + " to a port outside that range, or reserve it: sysctl -w net.ipv4.ip_local_reserved_ports=" +
                    name;
        } else {
            text += "; " + change + ", or end what holds it (ss -ltnp 'sport = :" + name + "')";
        }
    } else if (error == EACCES && port < 1024) {
        text += ": a port below 1024 needs root or CAP_NET_BIND_SERVICE; " + change + " to 1024 or above";
    } else {
        text += "; " + change;
    }
    return text;
}

}  // namespace Ulmaro
