/*
 * Tests LogCommons: level and module names, message id formatting, the text form of a log record
 * and reading it back, placeholder substitution, line formatting, and loading message catalogues.
 * codedRecord and debugRecord build fixed records so expected strings can be spelled out whole.
 * CatalogueTest writes catalogue files into a temporary LogMessages directory and loads them
 * through one LogCommons instance, including a load with an injected read failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/FileException.h"
#include "logger/LogCommons.h"
#include "logger/LoggerAgentEvent.h"
#include "logger/LoggerAgentFile.h"
#include "logger/ParamStream.h"
#include "support/FaultyFileSystem.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

// FS ends each field of a record's text form. PS ends each parameter of a parameter string, whose
// first character gives its kind, as in "sabc" and "n42".
const std::string FS(1, '\x1C');
const std::string PS(1, '\x1A');

// Source 27 and module 31 fix the id prefix "(27.31." seen throughout the expected lines.
LogRecord codedRecord(int32_t severity, int32_t number, const std::string& parameters) {
    LogRecord record;
    record.kind = LogRecord::KIND_CODED;
    record.sourceId = 27;
    record.moduleId = 31;
    record.time = DateTime(1528107300);  // 2018-06-04T10:15:00Z
    record.severity = severity;
    record.messageNumber = number;
    record.text = parameters;
    record.threadId = 1234;
    return record;
}

// Starts from a coded record and overrides only kind, severity and level, so the ids and thread
// match.
LogRecord debugRecord(int32_t level, const std::string& text) {
    LogRecord record = codedRecord(0, LogRecord::DEBUG_MESSAGE_NUMBER, text);
    record.kind = LogRecord::KIND_DEBUG;
    record.severity = 0;
    record.debugLevel = level;
    return record;
}

}  // namespace

TEST(LogCommonsTest, LevelsAndModules) {
    // Only exact upper-case names parse. NONE and NOTHING both give 5, and anything else,
    // including lower case, a leading blank or the empty string, gives 6.
    EXPECT_EQ(LogCommons::parseLevel("NOTICE"), 0);
    EXPECT_EQ(LogCommons::parseLevel("WARNING"), 1);
    EXPECT_EQ(LogCommons::parseLevel("ERROR"), 2);
    EXPECT_EQ(LogCommons::parseLevel("CRITICAL"), 3);
    EXPECT_EQ(LogCommons::parseLevel("FATAL"), 4);
    EXPECT_EQ(LogCommons::parseLevel("NONE"), 5);
    EXPECT_EQ(LogCommons::parseLevel("NOTHING"), 5);
    EXPECT_EQ(LogCommons::parseLevel("warning"), 6);
    EXPECT_EQ(LogCommons::parseLevel(" ERROR"), 6);
    EXPECT_EQ(LogCommons::parseLevel(""), 6);

    EXPECT_EQ(LogCommons::levelName(0), "NOTICE");
    EXPECT_EQ(LogCommons::levelName(4), "FATAL");
    EXPECT_EQ(LogCommons::levelName(5), "");
    EXPECT_EQ(LogCommons::levelName(-1), "");

    // Unknown ids give "<<Unknown>>". moduleId ignores case: "CONFIGURATION" gives 1.
    EXPECT_EQ(LogCommons::moduleName(31), "server");
    EXPECT_EQ(LogCommons::moduleName(5), "Cron");
    EXPECT_EQ(LogCommons::moduleName(7), "ExecInfo");
    EXPECT_EQ(LogCommons::moduleName(60), "<<Unknown>>");
    EXPECT_EQ(LogCommons::moduleId("Protocol"), 3);
    EXPECT_EQ(LogCommons::moduleId("CONFIGURATION"), 1);
    EXPECT_EQ(LogCommons::moduleId("server"), 31);
    EXPECT_EQ(LogCommons::moduleId("file"), 64);
}

TEST(LogCommonsTest, MessageIds) {
    struct Case {
        int32_t source, module, number;
        const char* expected;
    };
    // Module and number are padded to two characters; 100 prints in full, and 99999 drops the
    // number, leaving "(27.31)" with three blanks, the form debug lines use. -1 pads to "0-1",
    // while -4 is already two characters wide.
    const Case cases[] = {
        {27, 31, 15, "(27.31.15)"},   {27, 5, 3, "(27.05.03)"},    {27, 31, 100, "(27.31.100)"},
        {27, 31, 99999, "(27.31)   "}, {27, 0, 10, "(27.00.10)"},   {27, 2, 0, "(27.02.00)"},
        {27, -1, 5, "(27.0-1.05)"},   {27, 3, -4, "(27.03.-4)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogCommons::formatMessageId(c.source, c.module, c.number), c.expected)
            << c.module << "." << c.number;
    }
}

TEST(LogCommonsTest, RecordTextRoundTrip) {
    const LogRecord coded = codedRecord(2, 15, "sabc" + PS + "n42" + PS);
    const std::string text = LogCommons::recordToText(coded);
    // Order after the marker and kind: source, module, seconds, severity, parameters, thread,
    // number, each ended by FS.
    EXPECT_EQ(text, "Ulmaro" + FS + "LOG" + FS + "27" + FS + "31" + FS + "1528107300" + FS + "2" + FS + "sabc" + PS +
                        "n42" + PS + FS + "1234" + FS + "15" + FS);
    LogRecord read;
    ASSERT_TRUE(LogCommons::recordFromText(text, read));
    EXPECT_EQ(read.kind, LogRecord::KIND_CODED);
    EXPECT_EQ(read.sourceId, 27);
    EXPECT_EQ(read.moduleId, 31);
    EXPECT_EQ(read.time.getSeconds(), 1528107300);
    EXPECT_EQ(read.severity, 2);
    EXPECT_EQ(read.messageNumber, 15);
    EXPECT_EQ(read.text, coded.text);
    EXPECT_EQ(read.threadId, 1234u);

    LogRecord debug = debugRecord(4, "Cron: started");
    // Above the int32 range, to show the thread id is written and read unsigned.
    debug.threadId = 4000000000u;
    const std::string debugText = LogCommons::recordToText(debug);
    // A debug record carries its level where a coded one has severity, and has no number field;
    // reading it back restores DEBUG_MESSAGE_NUMBER.
    EXPECT_EQ(debugText, "Ulmaro" + FS + "DEBUG" + FS + "27" + FS + "31" + FS + "1528107300" + FS + "4" + FS +
                             "Cron: started" + FS + "4000000000" + FS);
    ASSERT_TRUE(LogCommons::recordFromText(debugText, read));
    EXPECT_EQ(read.kind, LogRecord::KIND_DEBUG);
    EXPECT_EQ(read.debugLevel, 4);
    EXPECT_EQ(read.messageNumber, LogRecord::DEBUG_MESSAGE_NUMBER);
    EXPECT_EQ(read.text, "Cron: started");
    EXPECT_EQ(read.threadId, 4000000000u);
}

TEST(LogCommonsTest, ForeignAndShortRecordTexts) {
    LogRecord read;
    EXPECT_FALSE(LogCommons::recordFromText("", read));
    // The marker compares case-sensitively, the kind must be LOG or DEBUG, and a lone marker
    // without a kind fails.
    EXPECT_FALSE(LogCommons::recordFromText("ulmaro" + FS + "LOG" + FS, read));
    EXPECT_FALSE(LogCommons::recordFromText("Other" + FS + "LOG" + FS, read));
    EXPECT_FALSE(LogCommons::recordFromText("Ulmaro" + FS + "INFO" + FS + "27" + FS, read));
    EXPECT_FALSE(LogCommons::recordFromText("Ulmaro", read));

    // Missing trailing fields read as 0 and empty.
    ASSERT_TRUE(LogCommons::recordFromText("Ulmaro" + FS + "LOG" + FS + "27" + FS + "x5", read));
    EXPECT_EQ(read.sourceId, 27);
    EXPECT_EQ(read.moduleId, 0);
    EXPECT_EQ(read.time.getSeconds(), 0);
    EXPECT_EQ(read.text, "");
    EXPECT_EQ(read.messageNumber, 0);
}

TEST(LogCommonsTest, FieldSeparatorInTextCannotShiftFields) {
    // Outside text that carries the field separator must not choose the
    // thread id or the message number of the record.
    LogRecord coded = codedRecord(1, 3, "shost" + FS + "999" + FS + "26" + PS);
    LogRecord read;
    ASSERT_TRUE(LogCommons::recordFromText(LogCommons::recordToText(coded), read));
    // The separator inside the text comes back as '?', so the thread and number fields stay in
    // their places.
    EXPECT_EQ(read.text, "shost?999?26" + PS);
    EXPECT_EQ(read.threadId, 1234u);
    EXPECT_EQ(read.messageNumber, 3);
}

TEST(LogCommonsTest, Substitution) {
    const std::string abc42 = ParamStream().appendString("abc").appendInt(42).getText();
    struct Case {
        const char* message;
        std::string parameters;
        const char* expected;
    };
    const Case cases[] = {
        {"File %s has %i lines", abc42, "File abc has 42 lines"},
        {"%i %s", abc42, "\\abc\\ \\42\\"},
        {"%s %s %s", abc42, "abc \\42\\ <?\?\?>"},
        {"100%", "", "100<?\?\?>"},
        {"100%", abc42, "100<?\?\?>"},
        {"%% %s", abc42, "% abc"},
        {"100%% done", "", "100% done"},
        {"%f and %d and %p and %x", ParamStream().appendInt(1).appendInt(2).appendInt(3).appendInt(4).getText(),
         "1 and \\2\\ and \\3\\ and \\4\\"},
        {"%s", "", "<?\?\?>"},
        {"no placeholders", abc42, "no placeholders"},
        // An empty piece between two separators is a parameter without a type.
        {"[%s][%s]", PS + "sx" + PS, "[\\\\][x]"},
        // A text parameter holding the separator reads as two parameters.
        {"%s|%s", ParamStream().appendString("a" + PS + "nb").getText(), "a|\\b\\"},
    };
    for (const Case& c : cases) {
        std::string message = c.message;
        LogCommons::substitute(message, c.parameters);
        EXPECT_EQ(message, c.expected) << c.message;
    }
}

TEST(LogCommonsTest, LineFormats) {
    // The +02:00 rule makes the file form show local time, two hours after the UTC time in
    // codedRecord.
    const auto zone = UlmaroTest::ScopedTimeZone::rule("+02:00");
    const std::string fooAnd42 = ParamStream().appendString("foo").appendInt(42).getText();
    LogRecord found = codedRecord(2, 15, "Cannot open x");
    LogRecord warning = codedRecord(1, 4, "Ready");
    warning.moduleId = 7;
    struct Case {
        LogRecord record;
        bool fileForm;
        bool textFound;
        const char* expected;
    };
    // The file form pads the level name to nine characters before the time. The short form puts
    // the severity digit right before the id, and 9 for debug lines. Without a found text, a coded
    // line says "(Message not found.)" and lists each parameter followed by two blanks.
    const Case cases[] = {
        {found, true, true, "ERROR    2018-06-04T12:15:00 (27.31.15) 1234: Cannot open x"},
        {found, false, true, "2(27.31.15) 1234: Cannot open x"},
        {warning, false, true, "1(27.07.04) 1234: Ready"},
        {codedRecord(3, 1, ""), true, true, "CRITICAL 2018-06-04T12:15:00 (27.31.01) 1234: "},
        {codedRecord(2, 77, fooAnd42), true, false,
         "ERROR    2018-06-04T12:15:00 (27.31.77) 1234: (Message not found.) Parameters: foo  42  "},
        {codedRecord(0, 8, ""), true, false, "NOTICE   2018-06-04T12:15:00 (27.31.08) 1234: (Message not found.)"},
        {codedRecord(0, 8, "sx\x1Bsy"), false, false, "0(27.31.08) 1234: (Message not found.) Parameters: x  y"},
        {debugRecord(3, "Cron: tick"), true, false, "debug-3  2018-06-04T12:15:00 (27.31)    1234: Cron: tick"},
        {debugRecord(0, "plain"), false, false, "9(27.31)    1234: plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogCommons::formatLine(c.record, c.fileForm, c.textFound), c.expected) << c.expected;
    }
}

class CatalogueTest : public ::testing::Test {
protected:
    // Catalogues go into the LogMessages subdirectory, while load is given the directory above it.
    std::string catalogue(const std::string& name, const std::string& content) {
        return dir_.write("LogMessages/" + name, content);
    }

    TempDir dir_;
    LogCommons commons_;
};

// Lines starting with "//" and blank lines are skipped. The number may be surrounded by blanks and
// is read from leading digits, so "0042 trailing" is 42, and the text after the colon is trimmed,
// CR included. The first text for a number is kept.
TEST_F(CatalogueTest, LineRules) {
    catalogue("server.mess",
              "// comments are skipped\n"
              "12: Cannot open %s\n"
              "  7 :  Done  \n"
              "\n"
              "12: A later twelve is counted, not stored\n"
              ":\n"
              "x\n"
              "15:Time: %s\r\n"
              "0042 trailing: text\n"
              "20: last line without a line end");
    const MessageLoadResult result = commons_.load(dir_.path(), "all");
    ASSERT_TRUE(result.success) << result.errorText;
    EXPECT_EQ(result.loadedModules, std::vector<std::string>{"server"});
    // 8 = entries 12, 7, the second 12, ":", "x", 15, 0042 and 20: duplicates and number-0 lines
    // are counted though not all are stored.
    EXPECT_EQ(result.counts, std::vector<int32_t>{8});
    EXPECT_TRUE(result.rejectedModules.empty());

    std::string text;
    ASSERT_TRUE(commons_.lookup(31, 12, text));
    EXPECT_EQ(text, "Cannot open %s");
    ASSERT_TRUE(commons_.lookup(31, 7, text));
    EXPECT_EQ(text, "Done");
    ASSERT_TRUE(commons_.lookup(31, 15, text));
    EXPECT_EQ(text, "Time: %s");
    ASSERT_TRUE(commons_.lookup(31, 42, text));
    EXPECT_EQ(text, "text");
    ASSERT_TRUE(commons_.lookup(31, 20, text));
    EXPECT_EQ(text, "last line without a line end");
    // ":" alone stores the empty text under 0; "x" (no colon) would too, but 0 is taken.
    ASSERT_TRUE(commons_.lookup(31, 0, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(commons_.lookup(31, 13, text));
    EXPECT_FALSE(commons_.lookup(5, 12, text));
}

TEST_F(CatalogueTest, ModulesWantedRejectedAndOpenedByTheirOwnName) {
    catalogue("Cron.MESS", "1: cron one\n");
    catalogue("core.mess", "1: core one\n2: core two\n");
    catalogue("custom.mess", "1: unknown module\n");
    catalogue("protocol.mess", "1: protocol one\n");
    catalogue("readme.txt", "1: not a catalogue\n");
    dir_.write("LogMessages/server.mess/inner", "a directory named like a catalogue");

    // The extension matches in any case and the module keeps its file's spelling, "Cron".
    // "protocol" is rejected as not wanted, "custom" because no module bears that name. readme.txt
    // and the directory named server.mess appear in neither list, and the trailing slash on the
    // path is accepted.
    MessageLoadResult result = commons_.load(dir_.path() + "/", "core,Cron");
    ASSERT_TRUE(result.success) << result.errorText;
    EXPECT_EQ(result.loadedModules, (std::vector<std::string>{"Cron", "core"}));
    EXPECT_EQ(result.counts, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(result.rejectedModules, (std::vector<std::string>{"custom", "protocol"}));
    std::string text;
    ASSERT_TRUE(commons_.lookup(5, 1, text));
    EXPECT_EQ(text, "cron one");
    EXPECT_FALSE(commons_.lookup(3, 1, text));

    // Loading again with "all" brings in protocol, while custom is still rejected.
    result = commons_.load(dir_.path(), "all");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.loadedModules, (std::vector<std::string>{"Cron", "core", "protocol"}));
    EXPECT_EQ(result.rejectedModules, std::vector<std::string>{"custom"});
    ASSERT_TRUE(commons_.lookup(3, 1, text));
}

TEST_F(CatalogueTest, MissingDirectoryLoadsNothing) {
    // A missing directory is no error: the load succeeds with nothing loaded or rejected.
    const MessageLoadResult result = commons_.load(dir_.file("nowhere"), "all");
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.loadedModules.empty());
    EXPECT_TRUE(result.rejectedModules.empty());
}

TEST_F(CatalogueTest, UnreadableFileStopsLoadingAndKeepsWhatWasRead) {
    catalogue("configuration.mess", "1: configuration one\n");
    catalogue("cron.mess", "1: cron one\n");
    catalogue("server.mess", "1: server one\n");
    UlmaroTest::FaultyFileSystem faults;
    // Every read of cron.mess fails with EIO, which becomes FileException::FL_READ in errorText.
    faults.fail(UlmaroTest::FileCall::Read, EIO, "cron.mess");
    const MessageLoadResult result = commons_.load(dir_.path(), "all");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errorText, "60." + std::to_string(FileException::FL_READ));
    // configuration, read before the failing file, stays loaded, and server, which comes after it,
    // is never read.
    EXPECT_EQ(result.loadedModules, std::vector<std::string>{"configuration"});
    std::string text;
    EXPECT_TRUE(commons_.lookup(1, 1, text));
    EXPECT_FALSE(commons_.lookup(31, 1, text));
}
