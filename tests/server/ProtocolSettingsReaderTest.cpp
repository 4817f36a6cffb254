/*
 * Tests ProtocolSettingsReader::read, which turns the protocol entries of a ConfReader into
 * ProtocolSettings, given the settings read before and a string for errors. The first test fixes,
 * field by field, the default each value takes when absent, the values taken when given, and what
 * a value that cannot bound anything falls back to. The second shows that an allow list which
 * cannot be read keeps the previous list and names its key in the error, and that an absent
 * disable-status-check switch keeps the previous switch. Each read goes through a ProtocolSetUp
 * whose configuration the test rewrites.
 */
#include "server/ProtocolSettingsReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/ConfReader.h"
#include "network/ProtocolSettings.h"
#include "network/ProtocolTestSupport.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::ProtocolSetUp;

namespace {

// The settings of the set-up's configuration as last written.
ProtocolSettings readFrom(const ProtocolSetUp& setUp, const ProtocolSettings& previous = ProtocolSettings()) {
    // The error text is dropped here; the tests that check errors call read themselves.
    std::string error;
    return ProtocolSettingsReader::read(*setUp.reader(), previous, error);
}

TEST(ProtocolSettingsReaderTest, EachValueOrItsDefault) {
    struct Case {
        const char* name;
        std::string network;
        std::string protocol;
        int32_t idle;
        int32_t connections;
        int32_t perAddress;
        int32_t attempts;
        int32_t stringLength;
        bool inactive;
        bool removed;
    };
    // The "none" row gives every default: 600 seconds idle, 10000 connections, 1000 per address, 5
    // bind attempts, 1048576 string length, both switches off. A per-address share of 0 is kept as
    // given, while 0 max-connections falls back to 10000.
    const std::vector<Case> cases = {
        {"none", "", "", 600, 10000, 1000, 5, 1048576, false, false},
        {"all given",
         confGroup("connection", confEntry("idle-timeout", "Integer", "30") + confEntry("max-retries", "Integer", "0")) +
             confEntry("max-connections", "Integer", "20") + confEntry("max-string-length", "Integer", "64"),
         confGroup("crontab", confEntry("show-inactive", "Bool", "true") + confEntry("show-removed", "Bool", "true")),
         30, 20, 2, 0, 64, true, true},
        {"share given", confEntry("max-connections-per-address", "Integer", "0"), "", 600, 10000, 0, 5, 1048576,
         false, false},
        // What cannot bound anything falls back; no attempt to bind stays what it says.
        {"out of range", confGroup("connection", confEntry("idle-timeout", "Integer", "-1") +
                                                     confEntry("max-retries", "Integer", "-2")) +
                             confEntry("max-connections", "Integer", "0") +
                             confEntry("max-string-length", "Integer", "-5") +
                             confEntry("max-connections-per-address", "Integer", "-3"),
         "", 600, 10000, 1000, -2, 1048576, false, false},
    };
    for (const Case& c : cases) {
        ProtocolSetUp setUp;
        // The middle section is left empty in every case.
        setUp.rewrite(c.network, "", c.protocol);
        const ProtocolSettings read = readFrom(setUp);
        EXPECT_EQ(read.idleTimeoutSeconds, c.idle) << c.name;
        EXPECT_EQ(read.maxConnections, c.connections) << c.name;
        EXPECT_EQ(read.maxConnectionsPerAddress, c.perAddress) << c.name;
        EXPECT_EQ(read.bindAttempts, c.attempts) << c.name;
        EXPECT_EQ(read.maxStringLength, c.stringLength) << c.name;
        EXPECT_EQ(read.showInactiveJobs, c.inactive) << c.name;
        EXPECT_EQ(read.showRemovedJobs, c.removed) << c.name;
    }
}

TEST(ProtocolSettingsReaderTest, UnusableListsAndAMissingSwitchKeepThePreviousOnes) {
    ProtocolSetUp setUp(confEntry("allow", "String", "10.0.0.0/8") +
                        confGroup("connection", confEntry("disable-status-check", "Bool", "true")));
    const ProtocolSettings first = readFrom(setUp);
    ASSERT_TRUE(first.statusCheckDisabled);
    ASSERT_FALSE(first.mayConnect(0xC0A80001u));
    std::string error;
    // An octet of 300 cannot be read, and this file leaves out the status-check switch.
    setUp.rewrite(confEntry("allow", "String", "10.0.0.300"));
    const ProtocolSettings later = ProtocolSettingsReader::read(*setUp.reader(), first, error);
    // The error names the key in quotes.
    EXPECT_NE(error.find("\"protocol.network.allow\""), std::string::npos) << error;
    // The list from first is kept whole: its address is still admitted and the refused one still
    // refused.
    EXPECT_TRUE(later.mayConnect(0x0A010203u));
    EXPECT_FALSE(later.mayConnect(0xC0A80001u));
    EXPECT_TRUE(later.statusCheckDisabled);

    // A file with no allow entry gives no error and lets the probe address in; the switch, given
    // false this time, replaces the true kept before.
    setUp.rewrite(confGroup("connection", confEntry("disable-status-check", "Bool", "false")));
    const ProtocolSettings usable = ProtocolSettingsReader::read(*setUp.reader(), later, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(usable.mayConnect(0xC0A80001u));
    EXPECT_FALSE(usable.statusCheckDisabled);
}

}  // namespace
