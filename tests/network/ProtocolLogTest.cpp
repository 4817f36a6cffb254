/*
 * Checks the protocol log handle: one built without a unit reports no interest and drops every
 * message, while one built on a captured unit, and any copy of it, writes into that unit.
 */
#include "network/ProtocolLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/LogCommons.h"
#include "logger/ProtocolMessages.h"
#include "support/LogCapture.h"

using namespace Ulmaro;
using UlmaroTest::LogCapture;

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
    // Module 3 is the protocol module, under which the coded error below is looked up.
    const ProtocolLog log(capture.makeUnit(3));
    const ProtocolLog copy = log;
    EXPECT_TRUE(copy.wants(5));
    copy.debug(2, "a line");
    copy.error(37, ProtocolLog::text("/x"));
    EXPECT_TRUE(capture.hasDebug("a line"));
    EXPECT_EQ(capture.parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::CANNOT_RECEIVE),
              std::vector<std::string>{"/x"});
}

}  // namespace
