/*
 * Checks how protocol settings are read from the configuration tree. Each key under
 * protocol.network, its connection group or protocol.crontab gives its value, and an absent key,
 * or one that cannot bound anything, gives a default. Reading again over earlier settings keeps
 * their access list when the new one cannot be parsed, and keeps their switch when it is absent.
 */
#include "network/ProtocolSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "logger/ConfReader.h"
#include "logger/ProtocolMessages.h"
#include "network/ProtocolLog.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::LogCapture;
using UlmaroTest::ProtocolSetUp;

namespace {

TEST(ProtocolLogTest, WithoutAUnitNothingIsWrittenAndNothingWaits) {
    const ProtocolLog none;
    EXPECT_FALSE(none.wants(0));
    none.debug(0, "dropped");
    // A coded message after the end of a core is dropped instead of hanging its thread.
    none.error(81);
    none.fatal(1);
}

TEST(ProtocolLogTest, CopiesWriteToTheUnitTheyWereGiven) {
    LogCapture capture;
    const ProtocolLog log(capture.makeUnit(3));
    const ProtocolLog copy = log;
    EXPECT_TRUE(copy.wants(5));
    copy.debug(2, "a line");
    copy.error(37, ProtocolLog::text("/x"));
    EXPECT_TRUE(capture.hasDebug("a line"));
    EXPECT_EQ(capture.parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::CANNOT_RECEIVE),
              std::vector<std::string>{"/x"});
}

// In the all-given row, max-retries 0 gives 0 bind attempts, and the unset per-address limit is
// expected as 2 with max-connections at 20, not its default 1000.
TEST(ProtocolSettingsTest, EachValueOrItsDefault) {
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
    // In the out-of-range row, idle -1, max-connections 0, string length -5 and per-address -3
    // fall back to their defaults, while max-retries -2 becomes -2 bind attempts.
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
        // The first argument lands under protocol.network and the third under protocol, so
        // show-inactive sits at protocol.crontab.show-inactive.
        setUp.rewrite(c.network, "", c.protocol);
        const ProtocolSettings& read = *setUp.settings();
        EXPECT_EQ(read.idleTimeoutSeconds, c.idle) << c.name;
        EXPECT_EQ(read.maxConnections, c.connections) << c.name;
        EXPECT_EQ(read.maxConnectionsPerAddress, c.perAddress) << c.name;
        EXPECT_EQ(read.bindAttempts, c.attempts) << c.name;
        EXPECT_EQ(read.maxStringLength, c.stringLength) << c.name;
        EXPECT_EQ(read.showInactiveJobs, c.inactive) << c.name;
        EXPECT_EQ(read.showRemovedJobs, c.removed) << c.name;
    }
}

TEST(ProtocolSettingsTest, UnusableListsAndAMissingSwitchKeepThePreviousOnes) {
    ProtocolSetUp setUp(confEntry("allow", "String", "10.0.0.0/8") +
                        confGroup("connection", confEntry("disable-status-check", "Bool", "true")));
    const ProtocolSettings first = *setUp.settings();
    ASSERT_TRUE(first.statusCheckDisabled);
    ASSERT_FALSE(first.mayConnect(0xC0A80001u));
    std::string error;
    setUp.rewrite(confEntry("allow", "String", "10.0.0.300"));
    const ProtocolSettings later = ProtocolSettings::read(*setUp.reader(), first, error);
    EXPECT_NE(error.find("\"protocol.network.allow\""), std::string::npos) << error;
    EXPECT_TRUE(later.mayConnect(0x0A010203u));
    EXPECT_FALSE(later.mayConnect(0xC0A80001u));
    EXPECT_TRUE(later.statusCheckDisabled);

    // Here the list is absent rather than unusable: there is no error, everyone is let in, and the
    // switch given false takes effect.
    setUp.rewrite(confGroup("connection", confEntry("disable-status-check", "Bool", "false")));
    const ProtocolSettings usable = ProtocolSettings::read(*setUp.reader(), later, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(usable.mayConnect(0xC0A80001u));
    EXPECT_FALSE(usable.statusCheckDisabled);
}

}  // namespace
