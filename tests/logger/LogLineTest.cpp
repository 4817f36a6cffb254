/*
 * Checks how LogLine lays out a LogRecord in the classic, line and JSON formats, with local or UTC
 * time, and how it keeps hostile text from breaking out of its one line or its one JSON object. It
 * also checks the structured path. LogLine::structured splits an "event name=%s ..." message and
 * its ParamStream parameters into Fields. fieldsText renders those Fields with quoteValue, and
 * record adds them as JSON members when it is given them. The fixture pins the zone to +01:00 so
 * every expected time string is exact.
 */
#include "logger/LogLine.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "common/Utf8Text.h"
#include "logger/LogCommons.h"
#include "logger/ParamStream.h"
#include "support/ScopedTimeZone.h"

using namespace Ulmaro;

namespace {

// 2018-06-04T10:20:00 in the zone +01:00.
constexpr int32_t kSeconds = 1528104000;

// Source 27, module 3, message 95 and thread 1234 print as "(27.03.95) 1234", with the module
// padded to two digits.
LogRecord coded(const std::string& text) {
    LogRecord record;
    record.kind = LogRecord::KIND_CODED;
    record.sourceId = 27;
    record.moduleId = 3;
    record.time = DateTime(kSeconds);
    record.severity = LogCommons::NOTICE;
    record.messageNumber = 95;
    record.text = text;
    record.threadId = 1234;
    return record;
}

// A debug record has no message number, so its id prints as "(27.31)" plus spaces that put the
// thread in the same column as "(27.03.95) 1234". Its severity prints as "debug-2", padded to the
// same nine columns as "NOTICE   ".
LogRecord debugText(const std::string& text) {
    LogRecord record = coded(text);
    record.kind = LogRecord::KIND_DEBUG;
    record.moduleId = 31;
    record.debugLevel = 2;
    record.messageNumber = LogRecord::DEBUG_MESSAGE_NUMBER;
    return record;
}

// Strict mode fails on trailing text and on a repeated key, so a forged field cannot pass by
// overriding a real one. The error text is dropped and only the result counts.
bool parseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    Json::Value settings;
    Json::CharReaderBuilder::strictMode(&settings);
    builder.settings_ = settings;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

class LogLineTest : public ::testing::Test {
protected:
    UlmaroTest::ScopedTimeZone zone_ = UlmaroTest::ScopedTimeZone::rule("+01:00");
};

TEST_F(LogLineTest, EachFormatAndClock) {
    struct Case {
        int32_t format;
        bool utc;
        LogRecord record;
        const char* expected;
    };
    // Classic local time has no offset, the line and JSON formats add +01:00, and every UTC time
    // ends in Z.
    const Case cases[] = {
        {LogCommons::FORMAT_CLASSIC, false, coded("text"), "NOTICE   2018-06-04T10:20:00 (27.03.95) 1234: text"},
        {LogCommons::FORMAT_CLASSIC, true, coded("text"), "NOTICE   2018-06-04T09:20:00Z (27.03.95) 1234: text"},
        {LogCommons::FORMAT_LINE, false, coded("text"), "NOTICE   2018-06-04T10:20:00+01:00 (27.03.95) 1234: text"},
        {LogCommons::FORMAT_LINE, true, coded("text"), "NOTICE   2018-06-04T09:20:00Z (27.03.95) 1234: text"},
        {LogCommons::FORMAT_LINE, false, debugText("text"), "debug-2  2018-06-04T10:20:00+01:00 (27.31)    1234: text"},
        {LogCommons::FORMAT_JSON, false, coded("text"),
         R"({"time":"2018-06-04T10:20:00+01:00","severity":"NOTICE","id":"27.03.95","thread":1234,"text":"text"})"},
        {LogCommons::FORMAT_JSON, true, debugText("text"),
         R"({"time":"2018-06-04T09:20:00Z","severity":"debug-2","id":"27.31","thread":1234,"text":"text"})"},
    };
    for (const Case& c : cases) {
        const LogLine layout(c.format, c.utc);
        // With true the record text is printed as given, while the next test passes false. Only
        // the classic format ends lines with CR LF.
        EXPECT_EQ(layout.record(c.record, true), c.expected) << c.format << " " << c.utc;
        EXPECT_STREQ(layout.lineEnd(), c.format == LogCommons::FORMAT_CLASSIC ? "\r\n" : "\n");
    }
}

TEST_F(LogLineTest, AMessageOutsideTheCatalogueShowsItsParameters) {
    // Message 95 is not found, so the output says so and lists each parameter followed by two
    // spaces, the last one included.
    const LogRecord record = coded(ParamStream().appendString("foo").appendInt(42).getText());
    EXPECT_EQ(LogLine(LogCommons::FORMAT_LINE, true).record(record, false),
              "NOTICE   2018-06-04T09:20:00Z (27.03.95) 1234: (Message not found.) Parameters: foo  42  ");
}

TEST_F(LogLineTest, ALineFormatRecordStaysOneLine) {
    // A CR LF followed by a severity would look like a second record. The expected output escapes
    // CR, LF, TAB, 0x01 and 0x7F, while bytes from 0x80 up pass through unchanged.
    const std::string text = std::string("a\r\nNOTICE   forged\tx\x01y\x7F") + "\xC3\xA9";
    EXPECT_EQ(LogLine(LogCommons::FORMAT_LINE, true).record(coded(text), true),
              "NOTICE   2018-06-04T09:20:00Z (27.03.95) 1234: a\\r\\nNOTICE   forged\\tx\\x01y\\x7F\xC3\xA9");
}

TEST_F(LogLineTest, EveryByteOfATextComesOutAsValidJsonOnOneLine) {
    std::string every;
    // Every byte value from 0 to 255 once, NUL included.
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    const std::string texts[] = {
        every,
        "quote \" backslash \\ slash / \xE2\x80\xA8 line separator",
        "truncated \xC3",
        "overlong \xC0\xAF and surrogate \xED\xA0\x80",
        std::string("nul \0 inside", 12),
        "\xC3\"}, \"severity\":\"FATAL",
    };
    for (const std::string& text : texts) {
        const std::string line = LogLine(LogCommons::FORMAT_JSON, false).record(coded(text), true);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_TRUE(Utf8Text::isValid(line)) << line;
        Json::Value root;
        ASSERT_TRUE(parseJson(line, root)) << line;
        // The JSON text is Utf8Text::escaped of the input rather than its raw bytes, because the
        // line must stay valid UTF-8.
        EXPECT_EQ(root["text"].asString(), Utf8Text::escaped(text));
        EXPECT_EQ(root["severity"].asString(), "NOTICE");
        EXPECT_EQ(root.size(), 5u);
    }
}

TEST_F(LogLineTest, QuotedValuesCannotForgeFields) {
    struct Case {
        std::string value;
        const char* expected;
    };
    // Plain tokens stay bare, and a value with a space or '=' is quoted so it cannot pass as
    // another pair. A bare "-" means empty, so a literal "-" is quoted. Inside quotes, quote and
    // backslash get a backslash, CR, LF and TAB get letter escapes, and NUL and bytes from 0x80 up
    // become \xNN.
    const Case cases[] = {
        {"pc01.corp", "pc01.corp"},
        {"10.0.0.5:53368", "10.0.0.5:53368"},
        {"data-20261212225144-14842-0.in", "data-20261212225144-14842-0.in"},
        // Empty is "none".
        {"", "-"},
        {"-", "\"-\""},
        {"pc 01 reason=budget", "\"pc 01 reason=budget\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"x\ny\rz\tw", "\"x\\ny\\rz\\tw\""},
        {std::string("nul\0", 4), "\"nul\\x00\""},
        {"\xC3\xA9t\xC3\xA9", "\"\\xC3\\xA9t\\xC3\\xA9\""},
    };
    for (const Case& c : cases) EXPECT_EQ(LogLine::quoteValue(c.value), c.expected) << c.value;
}

TEST_F(LogLineTest, StructuredMessagesGiveTheirFields) {
    const std::string message = "stored peer=%s host=%s bytes=%i version=%i";
    const std::string parameters =
        ParamStream().appendString("10.0.0.5:53368").appendString("pc 01\n").appendUInt64(4096).appendString("2x").getText();
    LogLine::Fields fields;
    // The first word is the event, and each name=%s or name=%i word takes the next parameter.
    // Values stay raw here, the newline included; only fieldsText quotes them.
    ASSERT_TRUE(LogLine::structured(message, parameters, fields));
    EXPECT_EQ(fields.event, "stored");
    ASSERT_EQ(fields.items.size(), 4u);
    EXPECT_EQ(fields.items[1].name, "host");
    EXPECT_EQ(fields.items[1].value, "pc 01\n");
    EXPECT_TRUE(fields.items[2].number);
    // A text where a number belongs is quoted as text.
    EXPECT_FALSE(fields.items[3].number);
    const std::string text = LogLine::fieldsText(fields);
    EXPECT_EQ(text, "stored peer=10.0.0.5:53368 host=\"pc 01\\n\" bytes=4096 version=2x");

    LogRecord record = coded(text);
    // With fields, the line format still prints the text as it stands. JSON adds "event" and one
    // member per field beside "text", with %i numbers as integers.
    EXPECT_EQ(LogLine(LogCommons::FORMAT_LINE, true).record(record, true, &fields),
              "NOTICE   2018-06-04T09:20:00Z (27.03.95) 1234: " + text);
    const std::string json = LogLine(LogCommons::FORMAT_JSON, true).record(record, true, &fields);
    Json::Value root;
    ASSERT_TRUE(parseJson(json, root)) << json;
    EXPECT_EQ(root["text"].asString(), text);
    EXPECT_EQ(root["event"].asString(), "stored");
    EXPECT_EQ(root["peer"].asString(), "10.0.0.5:53368");
    EXPECT_EQ(root["host"].asString(), "pc 01\n");
    EXPECT_TRUE(root["bytes"].isIntegral());
    EXPECT_EQ(root["bytes"].asInt(), 4096);
    EXPECT_EQ(root["version"].asString(), "2x");
}

TEST_F(LogLineTest, AnEmptyValueIsNone) {
    LogLine::Fields fields;
    ASSERT_TRUE(LogLine::structured("refused host=%s reason=%s",
                                    ParamStream().appendString("").appendString("failed").getText(), fields));
    // An empty parameter is "-" in the text and a JSON null in the object, with its key kept.
    const std::string text = LogLine::fieldsText(fields);
    EXPECT_EQ(text, "refused host=- reason=failed");
    Json::Value root;
    ASSERT_TRUE(parseJson(LogLine(LogCommons::FORMAT_JSON, false).record(coded(text), true, &fields), root));
    EXPECT_TRUE(root["host"].isNull());
    EXPECT_TRUE(root.isMember("host"));
}

TEST_F(LogLineTest, OtherMessagesAreNotStructured) {
    const std::string two = ParamStream().appendString("a").appendString("b").getText();
    const char* const messages[] = {
        "Stored from %s: %s",        // not an event word
        "stored peer=%s and %s",     // a word without a field
        "stored peer=%d host=%s",    // a placeholder of another kind
        "stored Peer=%s host=%s",    // not a lower-case name
        "stored peer=%s host=%s x=%s",  // a placeholder without a parameter
        "stored",                    // no field
    };
    // Every message breaks one rule and must return false. All share two parameters, so the
    // message with three placeholders is one short.
    for (const char* message : messages) {
        LogLine::Fields fields;
        EXPECT_FALSE(LogLine::structured(message, two, fields)) << message;
    }
}

TEST_F(LogLineTest, NotesOfTheAgentsAreLinesOfTheFormat) {
    // note renders a message of the logger itself as a NOTICE record whose id "27.02" has no
    // message number and is padded like a debug id.
    const std::string line = LogLine(LogCommons::FORMAT_LINE, true).note("Opened log file \"server.log\".");
    EXPECT_EQ(line.rfind("NOTICE   ", 0), 0u) << line;
    EXPECT_NE(line.find("Z (27.02)    "), std::string::npos) << line;
    EXPECT_NE(line.find(": Opened log file \"server.log\"."), std::string::npos) << line;
    Json::Value root;
    ASSERT_TRUE(parseJson(LogLine(LogCommons::FORMAT_JSON, false).note("Closing \"x\"."), root));
    EXPECT_EQ(root["id"].asString(), "27.02");
    EXPECT_EQ(root["text"].asString(), "Closing \"x\".");
}

}  // namespace
