/*
 * Tests the logger unit, its messengers and the direct messenger, mostly through a LogCapture that
 * sets the process-wide debug level and threshold, builds units against a logger centre and
 * collects what reaches it. The usual order is to make a unit, clear the capture so the unit's own
 * creation announcement is dropped, then log and compare the captured debug lines, coded messages
 * or whole records. The level and threshold are static on LoggerUnit, so each test sets them
 * through its capture or settings object. Return values are checked as well: a filtered output
 * returns true, and an output that cannot be delivered returns false.
 */
#include "logger/LoggerUnit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/LogCommons.h"
#include "logger/LogMessenger.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LogRecord.h"
#include "logger/LoggerAgent.h"
#include "logger/LoggerCentre.h"
#include "logger/ParamStream.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"

using namespace Ulmaro;
using UlmaroTest::LogCapture;

namespace {

// Module id for the units under test; with source id 27 it appears in output lines as
// "(27.31.15)".
constexpr int32_t kServer = 31;

TEST(LoggerUnitTest, DebugTextsPassUpToTheDebugLevel) {
    // The capture's first argument becomes the debug level, as the getDebugLevel check below
    // shows.
    LogCapture capture(5);
    auto unit = capture.makeUnit(kServer);
    capture.clear();
    EXPECT_TRUE(unit->debug(5, "five"));
    // A text above the level is dropped but still reports success.
    EXPECT_TRUE(unit->debug(6, "six"));
    EXPECT_EQ(capture.debugLines(), (std::vector<std::string>{"five"}));

    // Out of range: nothing changes.
    LoggerUnit::setDebugLevel(-1);
    // Both -1 and 6 lie outside the accepted range, so the level set by the capture stays at 5.
    EXPECT_EQ(LoggerUnit::getDebugLevel(), 5);
    LoggerUnit::setDebugLevel(6);
    EXPECT_EQ(LoggerUnit::getDebugLevel(), 5);

    // At level 0 only level-0 texts pass.
    LoggerUnit::setDebugLevel(0);
    capture.clear();
    EXPECT_TRUE(unit->debug(1, std::string("one")));
    EXPECT_TRUE(unit->debug(0, std::string("zero")));
    // The format is never applied to a filtered text, so its parameters are never expanded.
    EXPECT_TRUE(unit->debug(1, "%s", ParamStream().appendString("never built")));
    EXPECT_EQ(capture.debugLines(), (std::vector<std::string>{"zero"}));
}

TEST(LoggerUnitTest, CodedMessagesPassFromTheThreshold) {
    // Debug level 5 and threshold 2: notice and warning are dropped, while error, critical and
    // fatal pass, which gives three coded entries.
    LogCapture capture(5, 2);
    auto unit = capture.makeUnit(kServer);
    capture.clear();
    EXPECT_TRUE(unit->notice(1));
    EXPECT_TRUE(unit->warning(2, ParamStream().appendString("w")));
    // Each appended parameter becomes one string in the captured entry, so "e" and 42 arrive as
    // "e" and "42".
    EXPECT_TRUE(unit->error(3, ParamStream().appendString("e").appendLong(42)));
    EXPECT_TRUE(unit->critical(4));
    EXPECT_TRUE(unit->fatal(5));
    const std::vector<LogCapture::Coded> coded = capture.coded();
    ASSERT_EQ(coded.size(), 3u);
    EXPECT_EQ(coded[0].severity, LogCommons::ERROR);
    EXPECT_EQ(coded[0].number, 3);
    EXPECT_EQ(coded[0].parameters, (std::vector<std::string>{"e", "42"}));
    EXPECT_EQ(coded[1].severity, LogCommons::CRITICAL);
    EXPECT_EQ(coded[2].severity, LogCommons::FATAL);

    // log itself has no threshold.
    EXPECT_TRUE(unit->log(LogCommons::NOTICE, 9, ""));
    // The notice passed through log itself, so the count goes from 3 to 4.
    EXPECT_EQ(capture.coded().size(), 4u);

    // At threshold 5 even fatal is filtered, yet the call still returns true.
    LoggerUnit::setThreshold(5);
    capture.clear();
    EXPECT_TRUE(unit->fatal(1));
    EXPECT_TRUE(capture.coded().empty());
    LoggerUnit::setThreshold(6);
    LoggerUnit::setThreshold(-1);
    // Both 6 and -1 are rejected, so the threshold stays 5.
    EXPECT_EQ(LoggerUnit::getThreshold(), 5);
}

TEST(LoggerUnitTest, RecordsCarryTheCentresSourceIdAndTheCaller) {
    // The clock is fixed in milliseconds; the record's time in seconds is that value divided by
    // 1000.
    UlmaroTest::FakeClock clock(1528104000000LL);
    // A default capture's centre uses source id 27, which every record carries.
    LogCapture capture;
    auto unit = capture.makeUnit(kServer);
    capture.clear();
    EXPECT_TRUE(unit->warning(15, ParamStream().appendString("peer")));
    EXPECT_TRUE(unit->debug(2, "%s has %i lines, %s", ParamStream().appendString("f").appendLong(7)));
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].isCoded());
    EXPECT_EQ(records[0].sourceId, 27);
    EXPECT_EQ(records[0].moduleId, kServer);
    EXPECT_EQ(records[0].severity, LogCommons::WARNING);
    EXPECT_EQ(records[0].messageNumber, 15);
    // A coded record keeps the raw parameter text unformatted.
    EXPECT_EQ(records[0].text, ParamStream().appendString("peer").getText());
    EXPECT_EQ(records[0].threadId, Platform::currentThreadId());
    EXPECT_EQ(records[0].time.getSeconds(), 1528104000);
    EXPECT_FALSE(records[1].isCoded());
    EXPECT_EQ(records[1].debugLevel, 2);
    // A debug record holds the fixed debug number in place of a message number.
    EXPECT_EQ(records[1].messageNumber, LogRecord::DEBUG_MESSAGE_NUMBER);
    EXPECT_EQ(records[1].text, "f has 7 lines, <?\?\?>");
}

TEST(LoggerUnitTest, AnnouncesItsCreationAndDestruction) {
    LogCapture capture;
    // Module 99 has no name, so it is announced as "<<Unknown>>".
    auto unit = capture.makeUnit(LogCommons::MODULE_CRON);
    auto unknown = capture.makeUnit(99);
    // Releasing the only handles destroys both units, which adds the two destruction lines in
    // order.
    unit.release();
    unknown.release();
    EXPECT_EQ(capture.debugLines(1), (std::vector<std::string>{
                                         "LoggerUnit: Created logger for the Cron module.",
                                         "LoggerUnit: Created logger for the <<Unknown>> module.",
                                         "LoggerUnit: Destroyed logger for the Cron module.",
                                         "LoggerUnit: Destroyed logger for the <<Unknown>> module.",
                                     }));
}

TEST(LoggerUnitTest, WithoutAMessengerPassingOutputsFail) {
    LogCapture settings(5, 2);
    // The centre has an empty messenger, so nothing that passes the filters can be delivered.
    SmartPointer<LoggerCentre> centre(new LoggerCentre(27, SmartPointer<LogMessenger>()));
    LoggerUnit unit(centre, kServer);
    EXPECT_FALSE(unit.debug(1, "text"));
    EXPECT_FALSE(unit.error(1));
    // Threshold 2 drops a warning before anything is built, so the missing messenger never
    // matters.
    EXPECT_TRUE(unit.warning(1)) << "filtered before anything is built";
    EXPECT_TRUE(unit.debug(6, "filtered"));
}

// Units hold the centre through a SmartPointer and outlive the capture's own handle.
TEST(LoggerUnitTest, KeepsItsCentreAliveAndSurvivesAnEarlyDestruction) {
    SmartPointer<LoggerUnit> unit;
    {
        LogCapture capture;
        unit = capture.makeUnit(kServer);
    }
    // The capture's handle is gone; the unit still reaches the centre.
    EXPECT_TRUE(unit->error(1));

    LogCapture capture;
    SmartPointer<LoggerCentre> centre = capture.centre();
    LoggerUnit other(centre, kServer);
    EXPECT_TRUE(other.error(1));
    // After the centre object is destroyed, outputs fail with false instead of crashing.
    centre.destroyObject();
    EXPECT_FALSE(other.error(1));
    EXPECT_FALSE(other.debug(0, "gone"));
}

// A messenger whose delivery throws, as a failing agent underneath might.
class ThrowingMessenger : public LogMessenger {
public:
    bool deliver(const std::string&) override { throw std::runtime_error("delivery failed"); }
};

// A throwing delivery is caught inside the unit and turned into a false result, for coded texts,
// plain texts and formatted texts alike.
TEST(LoggerUnitTest, ExceptionsOfTheDeliveryDoNotReachTheCaller) {
    SmartPointer<LoggerCentre> centre(new LoggerCentre(27, SmartPointer<LogMessenger>(new ThrowingMessenger())));
    auto* unit = new LoggerUnit(centre, kServer);
    EXPECT_FALSE(unit->error(1));
    EXPECT_FALSE(unit->debug(1, "text"));
    EXPECT_FALSE(unit->debug(1, "%s", ParamStream().appendString("x")));
    delete unit;  // logs from its destructor: must not terminate
}

// An agent that keeps its lines.
class RecordingAgent : public LoggerAgent {
public:
    // Agent id 0 of file kind; write only keeps each line and reports success.
    RecordingAgent() : LoggerAgent(0, KIND_FILE) {}
    std::string getTarget() const override { return "file:///"; }
    bool write(const std::string& line) override {
        lines.push_back(line);
        return true;
    }
    std::vector<std::string> lines;
};

class RecordingMessenger : public LogMessenger {
public:
    // Sets the messenger's inherited agent handle directly; dropAgent releases it so deliveries
    // have no agent.
    explicit RecordingMessenger(RecordingAgent* agent) { agent_ = SmartPointer<LoggerAgent>(agent); }
    void dropAgent() { agent_.release(); }
};

TEST(LogMessengerTest, WritesLinesWithoutCatalogueTexts) {
    UlmaroTest::FakeClock clock;
    auto* agent = new RecordingAgent();
    auto* messenger = new RecordingMessenger(agent);
    SmartPointer<LogMessenger> handle(messenger);
    // Threshold 0 lets the error through; debug level 5 lets the level-3 text through.
    UlmaroTest::ScopedLogSettings settings(5, 0);
    LoggerUnit unit(SmartPointer<LoggerCentre>(new LoggerCentre(27, handle)), kServer);
    // Drops the unit's creation line so only the two lines below are counted.
    agent->lines.clear();
    EXPECT_TRUE(unit.error(15, ParamStream().appendString("foo").appendLong(42)));
    EXPECT_TRUE(unit.debug(3, "plain"));
    ASSERT_EQ(agent->lines.size(), 2u);
    // Source, module and message number are followed by the thread id; with no catalogue the text
    // is "(Message not found.)" and each parameter is followed by two spaces.
    const std::string id = " (27.31.15) " + std::to_string(Platform::currentThreadId()) + ": ";
    EXPECT_EQ(agent->lines[0].rfind("ERROR    ", 0), 0u) << agent->lines[0];
    EXPECT_NE(agent->lines[0].find(id + "(Message not found.) Parameters: foo  42  "), std::string::npos)
        << agent->lines[0];
    // A debug line has no message number, only "(27.31)".
    EXPECT_NE(agent->lines[1].find("(27.31)    "), std::string::npos) << agent->lines[1];

    // Text that does not parse as a record is refused.
    EXPECT_FALSE(messenger->deliver("not a record"));
    messenger->dropAgent();
    // With the agent released, delivery fails.
    EXPECT_FALSE(unit.debug(0, "no agent"));
}

TEST(LogMessengerDirectTest, DeliversOnlyWithALoggerBase) {
    LogMessengerDirect messenger;
    LogRecord record;
    record.kind = LogRecord::KIND_DEBUG;
    // A direct messenger without a logger base refuses even a valid debug record.
    EXPECT_FALSE(messenger.deliver(LogCommons::recordToText(record)));
}

}  // namespace

namespace {

// Constructing and destroying a direct messenger without writing a line must not open, check or
// create its debug log file or directory.
TEST(LogMessengerTest, OpensItsOwnFileOnlyWithItsFirstLine) {
    UlmaroTest::FaultyFileSystem files;
    { LogMessengerDirect messenger; }
    for (UlmaroTest::FileCall call :
         {UlmaroTest::FileCall::Open, UlmaroTest::FileCall::PathStatus, UlmaroTest::FileCall::MakeDirectory}) {
        EXPECT_EQ(files.count(call, "Ulmaro_Debug.log"), 0);
    }
}

}  // namespace
