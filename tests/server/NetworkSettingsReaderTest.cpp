/*
 * Tests NetworkSettingsReader on configurations that ProtocolSetUp builds from entries of the
 * protocol.network group. Each setting reads as its value or its default, and check refuses an
 * unusable value with a reason naming the full key. readAll chains the three reads with &&, so the
 * first failure stops the rest and leaves its reason in error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/ConfReader.h"
#include "network/NetworkSettings.h"
#include "network/ProtocolTestSupport.h"
#include "platform/Network.h"
#include "server/NetworkSettingsReader.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::ProtocolSetUp;

namespace {

// What a configuration's network entries give, or the reason they cannot be used.
struct Read {
    bool ok;
    std::string listenAddress;
    uint16_t upstreamPort;
    std::string allow;
    std::string controlAllow;
    std::string error;
};

Read readAll(const ConfReader& reader) {
    // The starting values are those a read leaves when its setting is absent: no address, port 0
    // and empty lists.
    Read read{true, "", 0, "", "", ""};
    uint32_t address = 0;
    NetworkSettings::AccessLists lists;
    read.ok = NetworkSettingsReader::readListenAddress(reader, address, read.error) &&
              NetworkSettingsReader::readUpstreamPort(reader, read.upstreamPort, read.error) &&
              NetworkSettingsReader::readAccessLists(reader, lists, read.error);
    read.listenAddress = address == 0 ? "" : Platform::dottedAddress(address);
    read.allow = lists.allow.toString();
    read.controlAllow = lists.controlAllow.toString();
    return read;
}

TEST(NetworkSettingsReaderTest, EachSettingReadsItsValueOrItsDefault) {
    struct Case {
        const char* name;
        std::string entries;
        Read expected;
    };
    const std::string serverPort = confEntry("server-port", "NetworkPort", "47070");
    const std::vector<Case> cases = {
        {"none: what a server without them does", serverPort, {true, "", 47070, "", "", ""}},
        {"all four",
         serverPort + confEntry("listen-address", "String", " 127.0.0.2 ") +
             confEntry("upstream-port", "NetworkPort", "47071") +
             confEntry("allow", "String", "10.0.0.0/8, 127.0.0.1") + confEntry("control-allow", "String", "127.0.0.1"),
         {true, "127.0.0.2", 47071, "10.0.0.0/8, 127.0.0.1", "127.0.0.1", ""}},
        {"empty texts", serverPort + confEntry("listen-address", "String", "") + confEntry("allow", "String", ""),
         {true, "", 47070, "", "", ""}},
        {"no port at all", "", {true, "", 0, "", "", ""}},
    };
    for (const Case& c : cases) {
        ProtocolSetUp setUp(c.entries);
        const Read read = readAll(*setUp.reader());
        EXPECT_TRUE(read.ok) << c.name << ": " << read.error;
        EXPECT_EQ(read.listenAddress, c.expected.listenAddress) << c.name;
        EXPECT_EQ(read.upstreamPort, c.expected.upstreamPort) << c.name;
        EXPECT_EQ(read.allow, c.expected.allow) << c.name;
        EXPECT_EQ(read.controlAllow, c.expected.controlAllow) << c.name;
        std::string error;
        // check must accept whatever the separate reads accept.
        EXPECT_TRUE(NetworkSettingsReader::check(*setUp.reader(), error)) << c.name << ": " << error;
    }
}

TEST(NetworkSettingsReaderTest, AnUnusableValueIsRefusedNamingItsKey) {
    struct Case {
        std::string entries;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {confEntry("listen-address", "String", "localhost"),
         "\"protocol.network.listen-address\": \"localhost\" is not an IPv4 address"},
        {confEntry("listen-address", "String", "127.0.0.0/8"), "\"protocol.network.listen-address\""},
        {confEntry("listen-address", "Integer", "1"), "\"protocol.network.listen-address\" cannot be read as a String"},
        {confEntry("upstream-port", "NetworkPort", "0"), "\"protocol.network.upstream-port\" is not a NetworkPort"},
        {confEntry("upstream-port", "NetworkPort", "65536"), "\"protocol.network.upstream-port\" is not a NetworkPort"},
        {confEntry("upstream-port", "NetworkPort", "47o7o"), "\"protocol.network.upstream-port\" is not a NetworkPort"},
        {confEntry("upstream-port", "String", "47070"), "\"protocol.network.upstream-port\" is not a NetworkPort"},
        {confEntry("allow", "String", "10.0.0.300"), "\"protocol.network.allow\": \"10.0.0.300\" is not an IPv4"},
        {confEntry("control-allow", "String", "10.1.2.3/8"),
         "\"protocol.network.control-allow\": \"10.1.2.3/8\" has bits set beyond its prefix"},
    };
    for (const Case& c : cases) {
        // Each case gets a valid server-port, so the case's own entry is the only one that can be
        // refused.
        ProtocolSetUp setUp(confEntry("server-port", "NetworkPort", "47070") + c.entries);
        std::string error;
        EXPECT_FALSE(NetworkSettingsReader::check(*setUp.reader(), error)) << c.entries;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.entries << " gave: " << error;
    }
}

}  // namespace
