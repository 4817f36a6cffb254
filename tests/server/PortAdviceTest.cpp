/*
 * Checks PortAdvice::text, which builds one line of advice for a start that could not bind its
 * port, from the port, the errno value, the configuration key and its file, and the low and high
 * ends of the outgoing-connection port range. EADDRINUSE on a port inside the range adds the
 * TIME-WAIT explanation and a sysctl reservation for that port. EADDRINUSE outside the range adds
 * an ss command instead. EACCES asks for 1024 or above, and EADDRNOTAVAIL gets only the key and
 * the file.
 */
#include "server/PortAdvice.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

using Ulmaro::PortAdvice;

// What a start that cannot bind its port says: the key and its file always,
// the TIME-WAIT case only for a port among those of outgoing connections.
TEST(PortAdviceTest, NamesTheKeyAndTheCaseOfTheOutgoingPorts) {
    const std::string key = "protocol.network.server-port";
    const std::string conf = "/srv/ulmaro/Configuration/server.conf";
    // Each case holds the expected text whole, so any change of wording or punctuation fails here.
    const struct {
        uint16_t port;
        int32_t error;
        const char* text;
    } cases[] = {
        {47070, EADDRINUSE,
         "port 47070: Address already in use (EADDRINUSE): another program listens on it, or a connection of this "
         "machine holds it (it lies in 32768-60999, the ports of outgoing connections, and one that closed keeps its "
         "port for a while: TIME-WAIT); change protocol.network.server-port in \"/srv/ulmaro/Configuration/server.conf\" "
         "to a port outside that range, or reserve it: sysctl -w net.ipv4.ip_local_reserved_ports=47070"},
        {27070, EADDRINUSE,
         "port 27070: Address already in use (EADDRINUSE): another program listens on it, or a connection of this "
         "machine holds it; change protocol.network.server-port in \"/srv/ulmaro/Configuration/server.conf\", or end "
         "what holds it (ss -ltnp 'sport = :27070')"},
        {443, EACCES,
         "port 443: Permission denied (EACCES): a port below 1024 needs root or CAP_NET_BIND_SERVICE; change "
         "protocol.network.server-port in \"/srv/ulmaro/Configuration/server.conf\" to 1024 or above"},
        {27070, EADDRNOTAVAIL,
         "port 27070: Cannot assign requested address (EADDRNOTAVAIL); change protocol.network.server-port in "
         "\"/srv/ulmaro/Configuration/server.conf\""},
    };
    for (const auto& c : cases) {
        // The last two arguments give the outgoing range as 32768-60999, so 47070 falls inside it
        // and 27070 does not; the port is streamed to tell failing cases apart.
        EXPECT_EQ(PortAdvice::text(c.port, c.error, key, conf, 32768, 60999), c.text) << c.port;
    }
    // A range that is not known tells no TIME-WAIT.
    EXPECT_EQ(PortAdvice::text(47070, EADDRINUSE, key, conf, 1, 0).find("TIME-WAIT"), std::string::npos);
}

}  // namespace
