/*
 * Tests the logger base as the server wires it: a direct messenger, a centre with source id 27, a
 * configuration reader and a server-module logger unit. The chain is built over a temporary
 * installation with a fixed +01:00 time zone, a fake clock and a recording event sink. Each test
 * calls start, optionally with configuration text that the reader parses before the base exists,
 * then logs through the unit and inspects the event sink or the files under the installation's Log
 * directory. Covered are start-up channels, channel configuration and reconfiguration, repeat
 * dropping over the fake clock, the catalogue, the three file formats, batched writes and
 * reloading under eight threads.
 */
#include "logger/LoggerBase.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ConfText.h"
#include "common/FileOps.h"
#include "common/Resources.h"
#include "common/SmartPointer.h"
#include "common/SystemInfo.h"
#include "logger/ConfReader.h"
#include "logger/LogBatch.h"
#include "logger/LogCommons.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LoggerAgentFactory.h"
#include "logger/LoggerAgentFile.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/EventSink.h"
#include "platform/ThreadId.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"
#include "support/RecordingEventSink.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/TempLockDir.h"
#include "support/TempRegistry.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::FileCall;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;

namespace {

constexpr int64_t kHourMs = 3600LL * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

// Counts overlapping matches, because the search resumes one character after each hit rather than
// after the whole match: "aaa" holds "aa" twice.
size_t countOf(const std::string& content, const std::string& part) {
    size_t count = 0;
    for (size_t at = content.find(part); at != std::string::npos; at = content.find(part, at + 1)) ++count;
    return count;
}

// Renders a single string parameter as the logger prints it, so tests can build the exact key that
// repeat reports name, such as "Message (27.31.07):" followed by this text.
std::string params(const std::string& text) { return ParamStream().appendString(text).getText(); }

// The whole chain as the server assembles it, over a temporary installation:
// messenger, centre (source id 27), configuration reader, logger base, and a
// unit of the server module to log with.
class LoggerBaseTest : public ::testing::Test {
protected:
    // Creates the Log directory of the temporary installation, where the start-up and configured
    // file channels resolve their relative targets.
    LoggerBaseTest() { install_.write("Log/.keep", ""); }

    // The rotation settings a test configured go back with settings_.
    ~LoggerBaseTest() override { stop(); }

    // Builds the chain in dependency order: the centre needs the messenger, the reader needs the
    // centre, and the base needs both. Configuration text is parsed before the base is made. The
    // messenger learns of the base only after construction. The unit comes last, so its creation
    // line already reaches the channels. Resource keys are forgotten first, so the environment of
    // this test is read afresh.
    void start(const std::string& conf = "") {
        forgetResourceKeysForTesting();
        messenger_ = SmartPointer<LogMessengerDirect>(new LogMessengerDirect());
        centre_ = SmartPointer<LoggerCentre>(new LoggerCentre(27, messenger_));
        reader_ = SmartPointer<ConfReader>(new ConfReader(centre_));
        if (!conf.empty()) load(conf);
        base_ = SmartPointer<LoggerBase>(new LoggerBase(centre_, reader_));
        messenger_->setLoggerBase(base_);
        unit_ = SmartPointer<LoggerUnit>(new LoggerUnit(centre_, LogCommons::MODULE_SERVER));
    }

    // A failing parse aborts only this helper, as gtest fatal assertions return from the current
    // function, so callers keep running after the failure is recorded.
    void load(const std::string& conf) { ASSERT_TRUE(reader_->buildTree(confDir_.write("server.conf", conf))); }

    // Releases in the reverse order of start. The base is terminated and unhooked from the
    // messenger before the pointers go. The null checks let the destructor call this again after a
    // test has already stopped.
    void stop() {
        unit_.release();
        if (!base_.isNull()) base_->terminate();
        if (!messenger_.isNull()) messenger_->setLoggerBase(SmartPointer<LoggerBase>());
        base_.release();
        reader_.release();
        centre_.release();
        messenger_.release();
    }

    // Reads a file under the installation's Log directory; the default name is the start-up debug
    // file.
    std::string logFile(const std::string& name = "UlmaroDebug.log") const {
        return TempDir::read(install_.file("Log/" + name));
    }

    // Events of the server module's messages.
    std::vector<UlmaroTest::RecordingEventSink::Event> serverEvents() const {
        std::vector<UlmaroTest::RecordingEventSink::Event> out;
        for (const auto& event : events_.events()) {
            // Message texts carry the centre's id 27 and the module, so this prefix selects
            // server-module records and leaves out the logger's own reports.
            if (event.text.find("(27.31.") != std::string::npos) out.push_back(event);
        }
        return out;
    }

    // With local time fixed at one hour ahead of UTC, local timestamps in the format tests read
    // exactly one hour later than the UTC ones.
    UlmaroTest::ScopedTimeZone zone_ = UlmaroTest::ScopedTimeZone::rule("+01:00");
    UlmaroTest::TempRegistry registry_;
    UlmaroTest::TempLockDir locks_;
    TempDir install_;
    TempDir confDir_;
    ScopedEnvironment installDir_{"InstallDir", install_.path()};
    // Unsetting the start-up variables makes every test begin from the built-in start-up channels,
    // unless it sets its own values in a narrower scope.
    ScopedEnvironment startupLevel_{"StartupLogLevel", std::nullopt};
    ScopedEnvironment startupDebugLevel_{"StartupDebugLevel", std::nullopt};
    ScopedEnvironment startupTarget_{"DefaultDebugTarget", std::nullopt};
    UlmaroTest::RecordingEventSink events_;
    UlmaroTest::FakeClock clock_;
    UlmaroTest::ScopedLogSettings settings_{5, 0};

    // Declared after the fixtures they depend on. The destructor body calls stop before any member
    // is destroyed, so the chain is gone while the environment, the directories and the sink still
    // exist.
    SmartPointer<LogMessengerDirect> messenger_;
    SmartPointer<LoggerCentre> centre_;
    SmartPointer<ConfReader> reader_;
    SmartPointer<LoggerBase> base_;
    SmartPointer<LoggerUnit> unit_;
};

TEST_F(LoggerBaseTest, StartupChannelsSendErrorsToTheEventLogAndEverythingToTheDebugFile) {
    start();
    // The warning must reach only the debug file, while the error reaches both: the default
    // channel passes ERROR and up to the event log.
    unit_->warning(7, ParamStream().appendString("w"));
    unit_->error(8, ParamStream().appendString("e"));
    unit_->debug(1, "a debug text");

    const auto events = serverEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Platform::EventType::Error);
    // rfind with position 0 matches only at the start, so this checks that the event text begins
    // with the code prefix.
    EXPECT_EQ(events[0].text.rfind("(27.31.08) ", 0), 0u) << events[0].text;

    const std::string debug = logFile();
    EXPECT_EQ(countOf(debug, "(27.31.07) "), 1u);
    EXPECT_EQ(countOf(debug, "(27.31.08) "), 1u);
    EXPECT_EQ(countOf(debug, ": a debug text"), 1u);
    // The unit's creation line in the file shows that the logger's own records are written through
    // the start-up debug channel.
    EXPECT_EQ(countOf(debug, "LoggerUnit: Created logger for the server module."), 1u);

    // Start-up gives exactly two channels in a fixed order: default to the system target, then
    // debug to the file.
    const std::vector<SmartPointer<ChannelT>> channels = base_->getChannels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->name, "default");
    EXPECT_EQ(channels[0]->severity, LogCommons::ERROR);
    EXPECT_EQ(channels[0]->debugLevel, 0);
    EXPECT_EQ(channels[0]->bufferSize, 0);
    EXPECT_EQ(LoggerAgentFactory::agentTarget(channels[0]->agent), "system:");
    EXPECT_EQ(channels[1]->name, "debug");
    EXPECT_EQ(channels[1]->severity, LogCommons::NOTICE);
    EXPECT_EQ(channels[1]->debugLevel, 5);
    EXPECT_EQ(channels[1]->bufferSize, 40);
}

TEST_F(LoggerBaseTest, StartupResourcesChooseTheStartupChannels) {
    struct Case {
        std::optional<std::string> installDir;
        std::string expectedDirectory;
    };
    // With or without a trailing slash the directory gets one separator before Log/. Without
    // InstallDir the current directory is used instead.
    const std::vector<Case> cases = {
        {install_.path(), install_.path() + "/Log/"},
        {install_.path() + "/", install_.path() + "/Log/"},
        {std::nullopt, FileOps::getCurrentDirectory()},
    };
    ScopedEnvironment level("StartupLogLevel", "WARNING");
    ScopedEnvironment debugLevel("StartupDebugLevel", "0");
    ScopedEnvironment target("DefaultDebugTarget", "file:///start.log");
    // Each case restarts the chain inside the scope of its own InstallDir, so the start-up target
    // is resolved against that case's directory.
    for (const Case& c : cases) {
        ScopedEnvironment installDir("InstallDir", c.installDir);
        // The installation facts are filled once a process: read afresh under
        // this case's environment, not under an earlier test's.
        SystemInfo::resetForTesting();
        start();
        const std::vector<SmartPointer<ChannelT>> channels = base_->getChannels();
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(channels[0]->severity, LogCommons::WARNING);
        EXPECT_EQ(channels[1]->debugLevel, 0);
        EXPECT_EQ(channels[1]->agent->getTarget(), "file:///" + c.expectedDirectory + "start.log");
        stop();
    }
    SystemInfo::resetForTesting();

    // A final chain under the fixture's InstallDir checks the resources in action. The WARNING
    // level sends the warning to the event log, and debug level 0 keeps only the level-zero debug
    // text.
    start();
    unit_->warning(7);
    unit_->debug(1, "level one");
    unit_->debug(0, "level zero");
    const auto events = serverEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Platform::EventType::Warning);
    const std::string debug = logFile("start.log");
    EXPECT_EQ(countOf(debug, "level one"), 0u);
    EXPECT_EQ(countOf(debug, "level zero"), 1u);
}

TEST_F(LoggerBaseTest, AChannelWithoutAnAgentReportsWhatItMissed) {
    // An unknown target scheme leaves the debug channel without an agent.
    ScopedEnvironment target("DefaultDebugTarget", "nowhere:");
    start();
    ASSERT_TRUE(base_->getChannels()[1]->agent.isNull());
    // One notice should cause a single "(27.02.03)" report naming the channel that missed it.
    unit_->notice(7, ParamStream().appendString("first"));
    std::vector<std::string> reports;
    for (const auto& event : events_.events()) {
        if (event.text.find("(27.02.03) ") != std::string::npos) reports.push_back(event.text);
    }
    // The logger's own records are never reported, so the report does not report itself.
    ASSERT_EQ(reports.size(), 1u);
    // The report names the channel, here "debug", that had no agent to write to.
    EXPECT_NE(reports[0].find("debug"), std::string::npos) << reports[0];
}

TEST_F(LoggerBaseTest, ConfigurationSetsTheFiltersAndChannels) {
    const std::string channels =
        confGroup("debug", confEntry("severity", "String", "ERROR") + confEntry("debug-level", "Integer", "2") +
                               confEntry("target", "String", " file:///debug.log ")) +
        confGroup("audit", confEntry("severity", "String", "warning") + confEntry("debug-level", "Integer", "-1") +
                               confEntry("target", "String", "bogus") + confEntry("buffer-size", "Integer", "-3")) +
        confGroup("closed", confEntry("severity", "String", "NOTHING") +
                                confEntry("target", "String", "file:///closed.log") +
                                confEntry("buffer-size", "Integer", "100"));
    start(confGroup("log", confEntry("time", "String", " zulu ") +
                               confGroup("global", confEntry("severity", "String", "WARNING") +
                                                       confEntry("debug-level", "Integer", "3")) +
                               confGroup("channels", channels)));
    // The base does not read the configuration at construction; this call applies it to the
    // filters and channels.
    base_->configure();
    EXPECT_EQ(LoggerUnit::getTimeMode(), 2);
    EXPECT_EQ(LoggerUnit::getThreshold(), LogCommons::WARNING);
    EXPECT_EQ(LoggerUnit::getDebugLevel(), 3);

    const std::vector<SmartPointer<ChannelT>> list = base_->getChannels();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->name, "default");
    EXPECT_EQ(list[1]->name, "debug");
    EXPECT_EQ(list[1]->severity, LogCommons::ERROR);
    EXPECT_EQ(list[1]->debugLevel, 2);
    // A configured channel that sets no buffer size keeps 40. The illegal "-3" on audit also falls
    // back to 40.
    EXPECT_EQ(list[1]->bufferSize, 40);
    // The trimmed relative target resolves under the installation's Log directory.
    EXPECT_EQ(list[1]->agent->getTarget(), "file:///" + install_.path() + "/Log/debug.log");
    EXPECT_EQ(list[2]->name, "audit");
    EXPECT_EQ(list[2]->severity, LogCommons::NOTICE);
    EXPECT_EQ(list[2]->debugLevel, 0);
    EXPECT_EQ(list[2]->bufferSize, 40);
    EXPECT_EQ(LoggerAgentFactory::agentTarget(list[2]->agent), "system:");
    EXPECT_EQ(list[3]->name, "closed");
    // The severity "NOTHING" yields SEVERITY_NONE, which closes the channel to coded messages.
    EXPECT_EQ(list[3]->severity, LogCommons::SEVERITY_NONE);
    EXPECT_EQ(list[3]->bufferSize, 100);

    // Illegal values are reported through the channels of the time.
    const std::string startup = logFile();
    // While configure runs, the start-up channels are still in force, so the fallback reports land
    // in the start-up debug file.
    for (const char* report : {
             "Configuration path \"log.channels.audit.severity\": Illegal log severity \"warning\". Using NOTICE.",
             "Configuration path \"log.channels.audit.debug-level\": Illegal debug level \"-1\". Using 0.",
             "Configuration path \"log.channels.audit.target\": Illegal target \"bogus\". Using \"system:\".",
             "Configuration path \"log.channels.audit.buffer-size\": Illegal buffer size \"-3\". Using 40.",
         }) {
        EXPECT_EQ(countOf(startup, report), 1u) << report;
    }

    // Traced: notice 1 falls below the global WARNING threshold, and warning 2 passes the
    // threshold but not the channel's ERROR. Error 3 passes both. Debug 2 is within the channel
    // level 2 and the global level 3, but debug 3 exceeds the channel level.
    unit_->notice(1);
    unit_->warning(2);
    unit_->error(3);
    unit_->debug(2, "two");
    unit_->debug(3, "three");
    const std::string debug = logFile("debug.log");
    EXPECT_EQ(countOf(debug, "(27.31.01) "), 0u) << "below the threshold";
    EXPECT_EQ(countOf(debug, "(27.31.02) "), 0u) << "below the channel";
    EXPECT_EQ(countOf(debug, "(27.31.03) "), 1u);
    EXPECT_EQ(countOf(debug, ": two"), 1u);
    EXPECT_EQ(countOf(debug, ": three"), 0u);
    // The empty file also shows that nothing was written to it when it was opened.
    EXPECT_EQ(logFile("closed.log"), "") << "closed to coded messages, and debug level 0 only";
}

TEST_F(LoggerBaseTest, RotationKeysCountOnlyWithAChannelGroup) {
    struct Case {
        std::string conf;
        int32_t scheme;
    };
    // An empty channels group is enough to make the rotation keys count.
    const std::string group = confGroup("channels", "");
    const std::vector<Case> cases = {
        {confGroup("log", group + confGroup("rotation", confEntry("scheme", "String", "Time,Size"))), 6},
        {confGroup("log", group + confGroup("rotation", confEntry("scheme", "String", "init, time"))), 1},
        {confGroup("log", group + confGroup("rotation", confEntry("scheme", "String", "time,none"))), 0},
        {confGroup("log", group + confGroup("rotation", confEntry("scheme", "String", "none,size,"))), 4},
        {confGroup("log", group + confGroup("rotation", confEntry("size", "Integer", "5"))), 7},
        {confGroup("log", confGroup("rotation", confEntry("scheme", "String", "size"))), 7},
    };
    // The chain starts with an unrelated key. Each case then replaces the tree through load before
    // configure runs.
    start(confEntry("x", "String", "x"));
    for (const Case& c : cases) {
        load(c.conf);
        // Presetting the scheme to 7 before each configure makes an expectation of 7 mean that
        // configure left the scheme untouched. The last two cases expect 7: one has no scheme key,
        // and one has no channels group.
        LoggerAgentFile::setRotationScheme(7);
        base_->configure();
        EXPECT_EQ(LoggerAgentFile::getRotationScheme(), c.scheme) << c.conf;
    }
}

TEST_F(LoggerBaseTest, AReconfigurationKeepsChannelsAndTheirPlaces) {
    const std::string conf =
        confGroup("log", confGroup("channels", confGroup("extra", confEntry("target", "String", "file:///extra.log")) +
                                                   confGroup("default", confEntry("severity", "String", "FATAL"))));
    start(conf);
    base_->configure();
    // The second configuration names only "extra" and only its debug level. Its target from the
    // first configuration must survive, and so must the FATAL severity of "default", which is not
    // mentioned.
    load(confGroup("log", confGroup("channels", confGroup("extra", confEntry("debug-level", "Integer", "4")))));
    base_->configure();
    const std::vector<SmartPointer<ChannelT>> list = base_->getChannels();
    ASSERT_EQ(list.size(), 2u) << "the start-up debug file gave way to the configured channels";
    EXPECT_EQ(list[0]->name, "default");
    EXPECT_EQ(list[0]->severity, LogCommons::FATAL) << "unnamed channels stay as they were";
    EXPECT_EQ(list[1]->name, "extra");
    EXPECT_EQ(list[1]->debugLevel, 4);
    EXPECT_EQ(list[1]->agent->getTarget(), "file:///" + install_.path() + "/Log/extra.log");
}

TEST_F(LoggerBaseTest, OnceChannelsAreConfiguredALineGoesToOneFile) {
    start(confGroup("log", confGroup("channels", confGroup("file", confEntry("target", "String", "file:///server.log") +
                                                                    confEntry("debug-level", "Integer", "5")))));
    // Before configure, the configured channels do not exist yet, so this line goes to the
    // start-up file.
    unit_->debug(1, "before");
    base_->configure();
    unit_->debug(1, "after");
    EXPECT_EQ(countOf(logFile(), ": before"), 1u);
    EXPECT_EQ(countOf(logFile(), ": after"), 0u) << "the start-up file is no longer written";
    EXPECT_EQ(countOf(logFile("server.log"), ": after"), 1u);

    // Without channels of its own, a configuration keeps the start-up file.
    stop();
    // A fresh chain is needed here, because once channels are configured the start-up file is gone
    // for good.
    start(confGroup("log", confGroup("channels", "")));
    base_->configure();
    unit_->debug(1, "kept");
    EXPECT_EQ(countOf(logFile(), ": kept"), 1u);
}

TEST_F(LoggerBaseTest, RepeatedWarningsAreDroppedForADay) {
    start();
    // The key is the message code plus its rendered parameters, so "a" and "b" are tracked as
    // separate entries.
    const std::string key = "Message (27.31.07):" + params("a");
    // Traced: "a" is logged and archived at 0h, then ignored at 1h and at 2h, leaving the clock at
    // 3h. "b" at 3h has a key of its own.
    for (int i = 0; i < 3; ++i) {
        unit_->warning(7, ParamStream().appendString("a"));
        clock_.advance(kHourMs);
    }
    unit_->warning(7, ParamStream().appendString("b"));
    std::string debug = logFile();
    EXPECT_EQ(countOf(debug, "(27.31.07) "), 2u) << "a once, b once";
    EXPECT_EQ(countOf(debug, key + " has been archived."), 1u);
    EXPECT_EQ(countOf(debug, key + " has now been ignored 1 times."), 1u);
    EXPECT_EQ(countOf(debug, key + " has now been ignored 2 times."), 1u);

    // This brings the clock to exactly 24h after the first "a", when its entry has expired and the
    // text is logged again with the repeat report.
    clock_.advance(kDayMs - 3 * kHourMs);
    unit_->warning(7, ParamStream().appendString("a"));
    debug = logFile();
    EXPECT_EQ(countOf(debug, key + " has been ignored 3 times, and will now be logged again."), 1u);
    EXPECT_EQ(countOf(debug, "(27.31.07) "), 3u);
}

TEST_F(LoggerBaseTest, BelowDebugLevel3ARepeatedWarningCostsOneLineInAll) {
    start();
    // Below debug level 3 the archived and ignored reports are not written. Only the first
    // warning's line remains among the three.
    LoggerUnit::setDebugLevel(2);
    for (int i = 0; i < 3; ++i) unit_->warning(7, ParamStream().appendString("a"));
    const std::string debug = logFile();
    EXPECT_EQ(countOf(debug, "(27.31.07)"), 1u) << debug;
    EXPECT_EQ(countOf(debug, "Message (27.31.07)"), 0u) << debug;
}

TEST_F(LoggerBaseTest, RepeatedErrorsAreDroppedForSixHoursAndOtherRecordsNever) {
    start();
    unit_->error(8, ParamStream().appendString("x"));
    // At one second short of six hours the repeat is still dropped. At exactly six hours, after
    // the next advance, it is logged again.
    clock_.advance(6 * kHourMs - 1000);
    unit_->error(8, ParamStream().appendString("x"));
    EXPECT_EQ(countOf(logFile(), "(27.31.08) "), 1u);
    clock_.advance(1000);
    unit_->error(8, ParamStream().appendString("x"));
    EXPECT_EQ(countOf(logFile(), "(27.31.08) "), 2u);

    // Notices, criticals, fatals and debug texts have no repeat table, so each of the three rounds
    // writes them.
    for (int i = 0; i < 3; ++i) {
        unit_->notice(1);
        unit_->critical(3);
        unit_->fatal(4);
        unit_->debug(0, "again");
    }
    const std::string debug = logFile();
    EXPECT_EQ(countOf(debug, "(27.31.01) "), 3u);
    EXPECT_EQ(countOf(debug, "(27.31.03) "), 3u);
    EXPECT_EQ(countOf(debug, "(27.31.04) "), 3u);
    EXPECT_EQ(countOf(debug, ": again"), 3u);
}

// An ERROR a reload tells again on purpose is written each time; it takes
// no place in the table, so a plain one of the same text is still the first.
TEST_F(LoggerBaseTest, AnErrorLoggedEachTimeIsNeverDropped) {
    start();
    for (int i = 0; i < 3; ++i) {
        // Three writes an hour apart; these calls bypass the repeat table entirely.
        unit_->errorEachTime(8, ParamStream().appendString("kept"));
        clock_.advance(kHourMs);
    }
    EXPECT_EQ(countOf(logFile(), "(27.31.08) "), 3u);
    // The first plain error of this text is logged as new, and the second is dropped as its
    // repeat: 3 + 1 = 4 lines.
    unit_->error(8, ParamStream().appendString("kept"));
    unit_->error(8, ParamStream().appendString("kept"));
    EXPECT_EQ(countOf(logFile(), "(27.31.08) "), 4u) << "the plain ones as ever: the first, not its repeat";
}

TEST_F(LoggerBaseTest, ANewMessageSweepsEveryExpiredEntry) {
    start();
    // Traced: at 0h, warning A gets a day and error B gets six hours. At 7h, the new code 9 sweeps
    // B's expired entry, A is still dropped within its day, and B is archived again as new.
    // Because B was swept rather than found expired, no "ignored" report is written for it.
    const std::string error = "Message (27.31.08):" + params("B");
    unit_->warning(7, ParamStream().appendString("A"));
    unit_->error(8, ParamStream().appendString("B"));
    clock_.advance(7 * kHourMs);
    unit_->warning(9, ParamStream().appendString("C"));  // new: sweeps the expired error
    unit_->warning(7, ParamStream().appendString("A"));  // still within its day
    unit_->error(8, ParamStream().appendString("B"));    // new again
    const std::string debug = logFile();
    EXPECT_EQ(countOf(debug, error + " has been archived."), 2u);
    EXPECT_EQ(countOf(debug, error + " has been ignored"), 0u);
    EXPECT_EQ(countOf(debug, "(27.31.07) "), 1u);
    EXPECT_EQ(countOf(debug, "(27.31.08) "), 2u);
}

TEST_F(LoggerBaseTest, CodedMessagesTakeTheirTextFromTheCatalogue) {
    // The catalogue is read from LogMessages under the directory that the
    // "Ulmaro.directories.conf" key names.
    confDir_.write("LogMessages/server.mess", "7: Disk %s is full\n");
    confDir_.write("LogMessages/bogus.mess", "1: never\n");
    start(confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName", confDir_.path()))));
    // Catalogues are loaded only on this explicit call, after the configuration that names their
    // directory.
    base_->loadMessages();
    unit_->warning(7, ParamStream().appendString("C:"));
    unit_->warning(8, ParamStream().appendString("D:"));
    const std::string debug = logFile();
    EXPECT_EQ(countOf(debug, ": Disk C: is full"), 1u);
    // A code missing from the catalogue still logs its parameters, after a not-found marker.
    EXPECT_EQ(countOf(debug, ": (Message not found.) Parameters: D:"), 1u);
    EXPECT_EQ(countOf(debug, "Loaded 1 messages for module \"server\"."), 1u);
    EXPECT_EQ(countOf(debug, "Messages for module \"bogus\" were rejected."), 1u);
}

// The lines of a file that ends in a line end, each without it.
std::vector<std::string> linesOf(const std::string& content, const std::string& end) {
    // Splits on every occurrence of end and drops the separators. Empty content gives no lines. A
    // trailing piece without its end fails the expectation, and that piece is left out of the
    // result.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = content.find(end, start)) != std::string::npos; start = at + end.size()) {
        lines.push_back(content.substr(start, at - start));
    }
    EXPECT_EQ(start, content.size()) << "a line without its end";
    return lines;
}

TEST_F(LoggerBaseTest, TheFormatAndClockOfTheFileLines) {
    confDir_.write("LogMessages/server.mess", "7: Disk %s is full\n9: stored host=%s bytes=%i\n");
    // Builds a configuration with the catalogue directory, an optional format key, a time mode and
    // one file channel at debug level 1.
    const auto conf = [this](const std::string& format, const std::string& time) {
        return confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName", confDir_.path()))) +
               confGroup("log", (format.empty() ? "" : confEntry("format", "String", format)) +
                                    confEntry("time", "String", time) +
                                    confGroup("channels", confGroup("file", confEntry("target", "String",
                                                                                      "file:///server.log") +
                                                                                confEntry("debug-level", "Integer",
                                                                                          "1"))));
    };
    // Logs the same three records in each phase: notice 7, notice 9 with a parameter holding a
    // newline and a line-like text, and a two-line debug text.
    const auto logSome = [this] {
        unit_->notice(7, ParamStream().appendString("C:"));
        unit_->notice(9, ParamStream().appendString("pc\nNOTICE   forged").appendUInt64(4096));
        unit_->debug(1, "two\nlines");
    };
    start(conf("line", "utc"));
    base_->loadMessages();
    base_->configure();
    logSome();
    // Four lines: the file's opening line, then the three records.
    std::vector<std::string> lines = linesOf(logFile("server.log"), "\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(": Opened log file \"server.log\" by Ulmaro "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("NOTICE   2023-11-14T22:13:20Z (27.31.07) ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(": Disk C: is full"), std::string::npos) << lines[1];
    // A newline inside a parameter is escaped and the value quoted. The injected "NOTICE" text
    // therefore stays inside one record instead of starting a forged line.
    EXPECT_NE(lines[2].find(": stored host=\"pc\\nNOTICE   forged\" bytes=4096"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(": two\\nlines"), std::string::npos) << lines[3];
    // The line format ends lines with "\n" alone.
    for (const std::string& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos) << line;

    // A name outside the three keeps the format in force.
    load(conf("jsno", "local"));
    base_->configure();
    unit_->notice(7, ParamStream().appendString("D:"));
    lines = linesOf(logFile("server.log"), "\n");
    EXPECT_NE(lines.back().find("T23:13:20+01:00 (27.31.07) "), std::string::npos) << lines.back();
    EXPECT_EQ(countOf(logFile("server.log"), "Illegal log format \"jsno\""), 1u);

    load(conf("json", "zulu"));
    base_->configure();
    logSome();
    lines = linesOf(logFile("server.log"), "\n");
    ASSERT_GE(lines.size(), 3u);
    Json::Value stored;
    Json::Reader reader;
    // The second-to-last line is notice 9, since logSome writes the debug text last. Its
    // parameters become named JSON fields, with the newline kept as a real character.
    ASSERT_TRUE(reader.parse(lines[lines.size() - 2], stored)) << lines[lines.size() - 2];
    EXPECT_EQ(stored["time"].asString(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(stored["host"].asString(), "pc\nNOTICE   forged");
    EXPECT_EQ(stored["bytes"].asUInt(), 4096u);

    // Without the key a file keeps the classic line.
    stop();
    // A fresh chain, so that no format set by an earlier configure is in force.
    start(conf("", "local"));
    base_->loadMessages();
    base_->configure();
    logSome();
    const std::string content = logFile("server.log");
    // The classic format ends lines with "\r\n" and writes local time without an offset.
    EXPECT_NE(content.find("\r\nNOTICE   2023-11-14T23:13:20 (27.31.09) "), std::string::npos);
    EXPECT_NE(content.find(": stored host=\"pc\\nNOTICE   forged\" bytes=4096\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find(": Disk C: is full\r\n"), std::string::npos) << content;
}

// Messages logged together reach a file as the same lines they make one by
// one, in every format, and in one write; one below the threshold is left
// out, and each keeps the thread id it was given.
TEST_F(LoggerBaseTest, MessagesLoggedTogetherAreTheirOwnLinesInOneWrite) {
    confDir_.write("LogMessages/server.mess", "7: Disk %s is full\n9: stored host=%s bytes=%i\n");
    const uint32_t thread = Platform::currentThreadId();
    const ParamStream disk = ParamStream().appendString("C:");
    const ParamStream stored = ParamStream().appendString("pc\nNOTICE   forged").appendUInt64(4096);
    // Each format gets its own fresh chain and file, so the opening line and the records of one
    // format never mix with another's.
    for (const char* format : {"classic", "line", "json"}) {
        stop();
        start(confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName", confDir_.path()))) +
              confGroup("log", confEntry("format", "String", format) +
                                   confGroup("channels", confGroup("file", confEntry("target", "String",
                                                                                     "file:///" + std::string(format) +
                                                                                         ".log")))));
        base_->loadMessages();
        base_->configure();
        // The first notice opens the file and writes its opening line. Measuring the size
        // afterwards leaves only the records in oneByOne.
        unit_->notice(7, disk);
        const std::string file = std::string(format) + ".log";
        const size_t opened = logFile(file).size();
        unit_->notice(7, disk);
        unit_->notice(9, stored);
        const std::string oneByOne = logFile(file).substr(opened);
        LogBatch batch;
        batch.add(unit_, LogCommons::NOTICE, 7, disk, thread);
        // The threshold is raised between the adds, yet notice 9 still appears in the written
        // batch. The threshold is checked when the batch is written, not when a record is added.
        LoggerUnit::setThreshold(LogCommons::WARNING);
        batch.add(unit_, LogCommons::NOTICE, 9, stored, thread);
        batch.add(unit_, LogCommons::WARNING, 7, disk, thread + 1);
        LogBatch below;
        below.add(unit_, LogCommons::NOTICE, 7, disk, thread);
        UlmaroTest::FaultyFileSystem files;
        // Written while the threshold is WARNING, this NOTICE-only batch produces no write call.
        below.write();
        EXPECT_EQ(files.count(FileCall::Write), 0) << format;
        LoggerUnit::setThreshold(0);
        const size_t before = logFile(file).size();
        // Written with the threshold back at 0, all three records reach the file in one write
        // call, and the batch is emptied.
        batch.write();
        EXPECT_TRUE(batch.empty()) << format;
        EXPECT_EQ(files.count(FileCall::Write), 1) << format;
        std::string together = logFile(file).substr(before);
        // The third is the first one's WARNING of another thread.
        const size_t third = together.find("WARNING");
        ASSERT_NE(third, std::string::npos) << together;
        // Cuts from the start of the WARNING record's line. If no newline came before it, rfind
        // returns npos, and npos + 1 wraps to 0, which takes the whole text.
        const std::string last = together.substr(together.rfind('\n', third) + 1);
        together.resize(together.size() - last.size());
        // After the third record is removed, the batch must match the one-by-one lines byte for
        // byte, line ends included.
        EXPECT_EQ(together, oneByOne) << format;
        EXPECT_NE(last.find(std::to_string(thread + 1)), std::string::npos) << last;
        EXPECT_NE(last.find("Disk C: is full"), std::string::npos) << last;
    }
}

TEST_F(LoggerBaseTest, CatalogueFailuresAreReported) {
    // Without configuration there is no catalogue directory. Loading reports one event,
    // "(27.02.01)", which names the missing key.
    start();
    base_->loadMessages();
    std::vector<std::string> texts;
    for (const auto& event : events_.events()) texts.push_back(event.text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("(27.02.01) "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("Ulmaro.directories.conf"), std::string::npos) << texts[0];
    stop();

    confDir_.write("LogMessages/server.mess", "7: Disk %s is full\n");
    start(confGroup("Ulmaro", confGroup("directories", confEntry("conf", "DirName", confDir_.path()))));
    {
        // The injected failure lasts only for this block, so the event checks after it run on the
        // normal file system.
        UlmaroTest::FaultyFileSystem files;
        files.fail(UlmaroTest::FileCall::Open, EACCES, "server.mess");
        base_->loadMessages();
    }
    // The sink outlives the restart, so the open failure is the second event overall.
    ASSERT_EQ(events_.events().size(), 2u);
    EXPECT_NE(events_.events()[1].text.find("(27.02.26) "), std::string::npos) << events_.events()[1].text;
}

}  // namespace

namespace {

// Two configurations that differ in every value a reader or a logging thread
// can see: values, channel targets and a channel that only one of them has.
std::string reloadConf(const std::string& v, int32_t number, const std::string& channels) {
    // Both configurations set the global debug level to 5, so debug texts at level 3 from the
    // worker threads pass the global filter.
    return confGroup("test", confEntry("value", "String", v) + confEntry("number", "Integer", std::to_string(number))) +
           confGroup("log",
                     confGroup("global", confEntry("debug-level", "Integer", "5")) + confGroup("channels", channels));
}

TEST_F(LoggerBaseTest, ReconfigurationWhileEightThreadsReadAndLog) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 150;
    // Configuration A points debug to a.log and x to a file. B moves debug to b.log, sends x to
    // the system target and adds y.
    const std::string confA =
        confDir_.write("a.conf", reloadConf("A", 1,
                                            confGroup("debug", confEntry("target", "String", "file:///a.log")) +
                                                confGroup("x", confEntry("target", "String", "file:///x.log") +
                                                                   confEntry("debug-level", "Integer", "5"))));
    const std::string confB =
        confDir_.write("b.conf", reloadConf("B", 2,
                                            confGroup("debug", confEntry("target", "String", "file:///b.log")) +
                                                confGroup("x", confEntry("target", "String", "system:")) +
                                                confGroup("y", confEntry("target", "String", "file:///y.log") +
                                                                   confEntry("severity", "String", "WARNING"))));
    start();
    ASSERT_TRUE(reader_->buildTree(confA));
    base_->configure();

    std::atomic<int> running{kThreads};
    std::atomic<int> badValues{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread logs warnings through the shared server unit with sixteen distinct
        // parameters, and errors and debug texts through its own cron unit. Only t is copied;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            SmartPointer<LoggerUnit> own(new LoggerUnit(centre_, LogCommons::MODULE_CRON));
            for (int i = 0; i < kIterations; ++i) {
                std::string value;
                int32_t number = 0;
                std::vector<std::string> names;
                // Each read must see a whole tree from A or from B, with at least two channel
                // names. Any failed or mixed read increments the counter.
                if (reader_->getString("test.value", value) != 0 || (value != "A" && value != "B")) ++badValues;
                if (reader_->getInteger("test.number", number) != 0 || (number != 1 && number != 2)) ++badValues;
                if (reader_->getSubObjects("log.channels", names) != 0 || names.size() < 2) ++badValues;
                unit_->warning(7, ParamStream().appendLong(i % 16));
                own->error(8, ParamStream().appendLong(t));
                own->debug(3, "thread %i at %i", ParamStream().appendLong(t).appendLong(i));
            }
            --running;
        });
    }
    int reloads = 0;
    // Reloads continue until every worker has finished and at least 20 reloads have run, even if
    // the workers finish early. Even counts load B and odd counts load A.
    while (running.load() > 0 || reloads < 20) {
        reader_->buildTree(reloads % 2 == 0 ? confB : confA);
        base_->configure();
        // Expired entries are swept while other threads insert.
        clock_.advance(7 * kHourMs);
        ++reloads;
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(badValues.load(), 0);
    // The cron units' error 8 must appear in whichever file the debug channel pointed to at the
    // time.
    EXPECT_GT(countOf(logFile("a.log") + logFile("b.log"), "(27.05.08) "), 0u);
    const std::vector<SmartPointer<ChannelT>> list = base_->getChannels();
    // Reloading A does not remove y, which B added. The list stays default, debug, x, y, whichever
    // configuration came last.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3]->name, "y");
}

}  // namespace
