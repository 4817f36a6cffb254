/*
 * Tests JobDefinitionParser, which turns job-definition text into CronJob definitions, and
 * JobOperation's tables of names and codes. A definition is a name, an opening brace on the same
 * or the next line, and one function per line. Each parsed job starts with a HEADER operation
 * carrying its name, followed by an operation for each known function. Quoted text becomes "q"
 * plus its bytes, and variables become codes such as "s0" for str1. An unknown function skips its
 * line and the parse goes on, while a bad argument or a missing brace stops the parse and keeps
 * what was read before.
 */
#include "cron/JobDefinitionParser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cron/JobOperation.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "support/LogCapture.h"
#include "support/PrintSyntaxIssue.h"

using namespace Ulmaro;
using UlmaroTest::LogCapture;

namespace {

// One operation after the header, as compared: its numeric function code and its coded arguments.
struct Operation {
    int32_t code;
    std::vector<std::string> arguments;
};

struct Definition {
    std::string name;
    std::vector<Operation> operations;  // after the header
};

// Checks that each job starts with a HEADER whose single argument is the job's name, then copies
// the remaining operations. A job with no operations records a failure and is left out.
std::vector<Definition> readBack(const JobDefinitionParser::Result& result) {
    std::vector<Definition> out;
    for (const CronJob& job : result.definitions) {
        Definition definition{job.getName(), {}};
        const std::vector<JobOperation>& operations = job.getOperations();
        EXPECT_FALSE(operations.empty());
        if (operations.empty()) continue;
        EXPECT_EQ(operations[0].getCode(), JobOperation::HEADER);
        EXPECT_EQ(operations[0].getArguments(), std::vector<std::string>{job.getName()});
        for (size_t i = 1; i < operations.size(); ++i) {
            definition.operations.push_back({operations[i].getCode(), operations[i].getArguments()});
        }
        out.push_back(definition);
    }
    return out;
}

// A failing ASSERT returns only from this helper, so a count mismatch skips the remaining
// comparisons. Every message carries the label.
void expectDefinitions(const std::vector<Definition>& actual, const std::vector<Definition>& expected,
                       const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << label;
        ASSERT_EQ(actual[i].operations.size(), expected[i].operations.size()) << label << " " << expected[i].name;
        for (size_t j = 0; j < expected[i].operations.size(); ++j) {
            EXPECT_EQ(actual[i].operations[j].code, expected[i].operations[j].code) << label;
            EXPECT_EQ(actual[i].operations[j].arguments, expected[i].operations[j].arguments) << label;
        }
    }
}

class JobDefinitionParserTest : public ::testing::Test {
protected:
    // Clears what earlier calls logged, then builds a new parser whose logging unit comes from
    // capture_. "jobs.def" is the name that appears as the first parameter of the messages.
    JobDefinitionParser::Result parse(const std::string& text) {
        capture_.clear();
        JobDefinitionParser parser(capture_.makeUnit(5));
        return parser.parse(text, "jobs.def");
    }

    LogCapture capture_;
};

// An unclosed quote runs to the end of the text, taking line feeds and the brace into the
// argument. Escapes are kept as written, backslashes included. The high bytes around hello are
// blanks, so that name is just hello, and "}" is accepted as a name.
TEST_F(JobDefinitionParserTest, ReadsTheLanguage) {
    // Codes follow the table checked in TheTablesAgree, for example 20 for sendfiles. Commas, "="
    // and "then" leave no argument behind. A final definition without its brace, or a lone name at
    // the end, still lets the parse complete.
    const struct {
        const char* label;
        std::string text;
        std::vector<Definition> expected;
    } cases[] = {
        {"brace on the same line", "Send {\nsendfiles \"word\" str1\n}\n", {{"Send", {{20, {"qword", "s0"}}}}}},
        {"brace on the next line", "Send\n{\nsendfiles \"word\" str1\n}\n", {{"Send", {{20, {"qword", "s0"}}}}}},
        {"if and run", "Check {\nif str1 = \"yes\" then\nrun \"Other\"\n}",
         {{"Check", {{22, {"s0", "qyes"}}, {26, {"qOther"}}}}}},
        {"commas", "A {\ndeletefiles \"a\" , str2 , \"b\" = then\n}", {{"A", {{21, {"qa", "s1", "qb"}}}}}},
        {"comments", "# head\nA { # after the brace\n# a line\nmonopolize \"x\" # tail\n}\n# end",
         {{"A", {{1, {"qx"}}}}}},
        {"carriage returns", "A\r\n{\r\nsendfiles \"a\"\r\n}\r\nB {\r\n}\r\n", {{"A", {{20, {"qa"}}}}, {"B", {}}}},
        {"every variable",
         "V {\ngetconf str1 str2 str3 datadir int1 int2 int3 sumlevel float1 float2 float3 bool1 bool2 bool3 "
         "invscan_runnable\n}",
         {{"V",
           {{17,
             {"s0", "s1", "s2", "s3", "i0", "i1", "i2", "i3", "f0", "f1", "f2", "b0", "b1", "b2", "b3"}}}}}},
        {"no arguments", "A {\ndataloader\narchiver\n}", {{"A", {{30, {}}, {31, {}}}}}},
        {"last definition without a brace", "A {\nsendfiles \"a\"", {{"A", {{20, {"qa"}}}}}},
        {"a name at the end", "A {\n}\nB", {{"A", {}}}},
        {"a name and its brace at the end", "A {", {{"A", {}}}},
        {"upper case function", "A {\nSENDFILES \"x\"\nreaddir \"d\"\n}", {{"A", {{18, {"qd"}}}}}},
        {"misspelled function", "A {\nsendfile \"x\" str1\ndeletefiles \"y\"\n}", {{"A", {{21, {"qy"}}}}}},
        {"a lone quote at the end", "A {\nsendfiles \"", {{"A", {{20, {"q"}}}}}},
        {"an unclosed quote", "A {\nsendfiles \"abc\n}\n", {{"A", {{20, {"qabc\n}\n"}}}}}},
        {"an escaped quote", "A {\nsendfiles \"a\\\"b\" \"c\\\\\"\n}", {{"A", {{20, {"qa\\\"b", "qc\\\\"}}}}}},
        {"an empty quote", "A {\nsendfiles \"\"\n}", {{"A", {{20, {"q"}}}}}},
        {"nothing", "", {}},
        {"only blanks and comments", "  \n\t# x\n\n", {}},
        {"odd names", "} {\n}\n\xAB" "hello\xBB {\n}", {{"}", {}}, {"hello", {}}}},
    };
    // Every case must complete with no stop and no missing-brace or bad-argument error.
    // Unknown-function errors may still be logged, since the "SENDFILES" and "sendfile" lines are
    // dropped.
    for (const auto& c : cases) {
        const JobDefinitionParser::Result result = parse(c.text);
        EXPECT_TRUE(result.complete) << c.label;
        EXPECT_EQ(result.stopMessage, 0) << c.label;
        expectDefinitions(readBack(result), c.expected, c.label);
        EXPECT_FALSE(capture_.hasCoded(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::NO_OPENING_BRACE))
            << c.label;
        EXPECT_FALSE(capture_.hasCoded(LogCommons::ERROR, LogCommons::MODULE_CRON, CronMessages::BAD_ARGUMENT))
            << c.label;
    }
}

// One error a line: the arguments of an unknown function are skipped with it.
TEST_F(JobDefinitionParserTest, AnUnknownFunctionSkipsItsLineWithOneError) {
    const JobDefinitionParser::Result result = parse("A {\nsendfile \"x\"\n  str1\nSendFiles\n}");
    EXPECT_TRUE(result.complete);
    const std::vector<LogCapture::Coded> coded = capture_.coded();
    ASSERT_EQ(coded.size(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"jobs.def", "sendfile", "2"}, {"jobs.def", "str1", "3"}, {"jobs.def", "SendFiles", "4"}};
    for (size_t i = 0; i < coded.size(); ++i) {
        EXPECT_EQ(coded[i].severity, LogCommons::ERROR);
        EXPECT_EQ(coded[i].number, CronMessages::UNKNOWN_FUNCTION);
        EXPECT_EQ(coded[i].parameters, expected[i]);
    }
}

TEST_F(JobDefinitionParserTest, AnErrorStopsTheParseAndKeepsTheDefinitionsBefore) {
    const struct {
        const char* label;
        std::string text;
        int32_t message;
        std::vector<std::string> parameters;
        std::vector<std::string> kept;
    } cases[] = {
        {"bare number",
         "A {\nsendfiles \"x\"\n}\nB {\nsendfiles 12\n}\nC {\n}",
         CronMessages::BAD_ARGUMENT,
         {"jobs.def", "12", "5"},
         {"A"}},
        {"path", "A {\nsendfiles /tmp/x\n}", CronMessages::BAD_ARGUMENT, {"jobs.def", "/tmp/x", "2"}, {}},
        {"single quotes", "A {\nsendfiles 'x'\n}", CronMessages::BAD_ARGUMENT, {"jobs.def", "'x'", "2"}, {}},
        {"glued comma", "A {\nsendfiles str1,\n}", CronMessages::BAD_ARGUMENT, {"jobs.def", "str1,", "2"}, {}},
        {"brace on the line", "A {\nsendfiles \"x\" }\n", CronMessages::BAD_ARGUMENT, {"jobs.def", "}", "2"}, {}},
        {"no brace", "A {\n}\n\nB\n# c\nsendfiles \"x\"\n", CronMessages::NO_OPENING_BRACE, {"jobs.def", "6"}, {"A"}},
        {"lines counted inside quotes",
         "A {\nsendfiles \"x\ny\nz\"\n}\nB C",
         CronMessages::NO_OPENING_BRACE,
         {"jobs.def", "6"},
         {"A"}},
    };
    for (const auto& c : cases) {
        const JobDefinitionParser::Result result = parse(c.text);
        EXPECT_FALSE(result.complete) << c.label;
        EXPECT_EQ(result.stopMessage, c.message) << c.label;
        EXPECT_EQ(std::to_string(result.stopLine), c.parameters.back()) << c.label;
        EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, LogCommons::MODULE_CRON, c.message), c.parameters)
            << c.label;
        // Every stop is also written as a debug line naming the file and the line, and the closing
        // "Finished parsing" line is not written.
        EXPECT_TRUE(capture_.hasDebug("Cron: Reading the job definitions file \"jobs.def\" stopped at line " +
                                      c.parameters.back() + "."))
            << c.label;
        EXPECT_FALSE(capture_.hasDebug("Cron: Finished parsing job definitions.")) << c.label;
        std::vector<std::string> kept;
        // Only definitions closed before the stop are returned.
        for (const CronJob& job : result.definitions) kept.push_back(job.getName());
        EXPECT_EQ(kept, c.kept) << c.label;
    }
}

// Everything found wrong is told with its line, also what is only skipped or let pass.
TEST_F(JobDefinitionParserTest, TellsEveryIssueWithItsLine) {
    // Issues are pairs of a line and a text, compared as a whole list. A clean file gives none. A
    // definition that is never closed, or is cut off, is reported at the line of its name.
    const struct {
        std::string text;
        std::vector<SyntaxIssue> issues;
    } cases[] = {
        {"# none\nA {\nsendfiles \"x\"\n}\n", {}},
        // Once: its arguments are no functions of their own, and the next line is read.
        {"A {\nsendfile \"x\" \"y\"\nsendfilez\n}\n", {{2, "unknown function \"sendfile\"; it is skipped"},
                                                    {3, "unknown function \"sendfilez\"; it is skipped"}}},
        {"A {\n}\nB {\nsendfiles \"x\"\n", {{3, "the definition \"B\" is never closed: a '}' is missing"}}},
        {"A {\n}\nB", {{3, "the definition \"B\" is cut off by the end of the file"}}},
        {"A {\n}\nB\nsendfiles", {{4, "expected '{' after the definition name \"B\", found \"sendfiles\""}}},
        {"A {\nsendfiles 12\n}", {{2, "invalid argument \"12\"; reading stops here"}}},
        {"A {\nsendfiles \"abc\n}\n",
         {{2, "the quote \" opened here is never closed: the rest of the file is one argument"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).issues, c.issues) << c.text;
}

TEST_F(JobDefinitionParserTest, LogsWhatItReads) {
    // The repeated A is added a second time; the parser does not drop repeated names.
    parse("A {\nsendfiles \"x\"\n}\nA {\n}\n");
    const std::vector<std::string> expected = {
        "Cron: Now parsing job definitions...", "Cron: Got job definition \"A\".", "Cron: Got function \"sendfiles\".",
        "Cron: Added job definition \"A\".",    "Cron: Got job definition \"A\".", "Cron: Added job definition \"A\".",
        "Cron: Finished parsing job definitions."};
    std::vector<std::string> lines;
    for (const std::string& line : capture_.debugLines()) {
        // rfind starting at position 0 can only match at the start, so this keeps the lines that
        // begin with "Cron: ".
        if (line.rfind("Cron: ", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(JobDefinitionParserTest, HostileInputNeitherCrashesNorHangs) {
    // Subtracting one from sizeof drops only the literal's terminating zero and keeps the zero
    // bytes inside it.
    static const char kNul[] = "A\0{\0\nsendfiles\0\"a\0b\"\0str1\n}\0";
    const std::string megabyte(1 << 20, 'x');
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"lone quote at the end", "A {\nsendfiles \""},
        {"lone quote alone", "\""},
        {"NUL bytes", std::string(kNul, sizeof kNul - 1)},
        {"high bytes", "A\x80{\xFF\nsendfiles\xC3\xA9\"\xE9\"\n}\x90"},
        {"one huge line", "A {\nsendfiles \"" + megabyte + "\" " + megabyte},
        {"a huge name", megabyte + " {\n}"},
        {"megabytes of braces", std::string(1 << 20, '{')},
        {"megabytes of closing braces", "A {\n" + std::string(1 << 20, '}')},
        {"megabytes of line feeds", std::string(1 << 20, '\n') + "A {"},
        {"an unclosed block comment", "A {\n/* " + megabyte},
        {"unknown words", "A {\n" + std::string(1 << 18, 'a') + std::string(" b c d e f") + "\n}"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        // The logging unit is null here, so the parser must run without one. Each case has to
        // return, whatever it yields.
        JobDefinitionParser parser{SmartPointer<LoggerUnit>()};
        const JobDefinitionParser::Result result = parser.parse(c.text, "jobs.def");
        // Every definition returned, even from hostile text, still starts with a header.
        for (const CronJob& job : result.definitions) {
            ASSERT_FALSE(job.getOperations().empty()) << c.label;
            EXPECT_EQ(job.getOperations()[0].getCode(), JobOperation::HEADER) << c.label;
        }
    }
    // High bytes are blanks outside quotes and kept inside them.
    const JobDefinitionParser::Result high = parse(cases[3].text);
    EXPECT_TRUE(high.complete);
    expectDefinitions(readBack(high), {{"A", {{20, {"q\xE9"}}}}}, "high bytes");
    // Outside quotes, zero bytes separate tokens like blanks, so "A" and "{" are read apart. The
    // zero byte inside the quote stays, giving a four-byte argument.
    const JobDefinitionParser::Result nul = parse(cases[2].text);
    expectDefinitions(readBack(nul), {{"A", {{20, {std::string("qa\0b", 4), "s0"}}}}}, "NUL bytes");
}

// Attaching again releases the earlier process. Moving the operation carries the process along and
// leaves the source empty. takeAttachedProcess hands the process out once and then returns null.
TEST(JobOperationTest, AnAttachedProcessIsTakenOnce) {
    JobOperation operation(JobOperation::DATALOADER);
    EXPECT_FALSE(operation.hasAttachedProcess());
    EXPECT_TRUE(operation.takeAttachedProcess().isNull());

    SmartPointer<ProcessInstance> first(new ProcessInstance("/bin/true", "", false, false));
    SmartPointer<ProcessInstance> second(new ProcessInstance("/bin/true", "", false, false));
    operation.attachProcess(first);
    // Two holders: the test's handle and the operation's.
    EXPECT_EQ(first.getCount(), 2);
    // Set again: the one not taken is let go.
    operation.attachProcess(second);
    EXPECT_EQ(first.getCount(), 1);
    EXPECT_TRUE(operation.hasAttachedProcess());

    // Moving a stored operation takes the process along.
    JobOperation moved(std::move(operation));
    EXPECT_FALSE(operation.hasAttachedProcess());
    SmartPointer<ProcessInstance> taken = moved.takeAttachedProcess();
    EXPECT_TRUE(taken.isSameObject(second));
    EXPECT_TRUE(moved.takeAttachedProcess().isNull());
    EXPECT_FALSE(moved.hasAttachedProcess());
}

// Each function name must map to its code. Lookup is case-sensitive, and the empty name gives -1.
TEST(JobOperationTest, TheTablesAgree) {
    const std::pair<const char*, int32_t> functions[] = {
        {"monopolize", 1},       {"getconf", 17},           {"readdir", 18},
        {"sendfiles", 20},       {"deletefiles", 21},       {"if", 22},
        {"run", 26},             {"dataloader", 30},        {"archiver", 31},
        {"messagecentral", 37},  {"distserver", 38},        {"assetinfoparser", 39},
        {"jobscheduler", 42},    {"sysinfocollector", 43},  {"generateclassvarmapping", 46},
        {"servercleanup", 47},   {"periodicreports", 48},   {"scheduler", 49},
        {"licensestatusconverter", 50}, {"refreshwebgui", 51}, {"mapmaintainer", 52},
        {"remoteupload", 53},
    };
    std::set<int32_t> codes;
    for (const auto& [name, code] : functions) {
        EXPECT_EQ(JobOperation::functionCode(name), code) << name;
        codes.insert(code);
    }
    // Exactly these codes are functions: no other number below 100, and no header (0).
    for (int32_t code = -1; code < 100; ++code) {
        EXPECT_EQ(JobOperation::isFunctionCode(code), codes.count(code) == 1) << code;
    }
    EXPECT_EQ(JobOperation::functionCode("Run"), -1);
    EXPECT_EQ(JobOperation::functionCode(""), -1);

    // Strings, integers, floats and booleans take the letters s, i, f and b with an index.
    // datadir, sumlevel and invscan_runnable take index 3 of s, i and b, while floats stop at f2.
    const std::pair<const char*, const char*> variables[] = {
        {"str1", "s0"},   {"str2", "s1"},   {"str3", "s2"},   {"datadir", "s3"},
        {"int1", "i0"},   {"int2", "i1"},   {"int3", "i2"},   {"sumlevel", "i3"},
        {"float1", "f0"}, {"float2", "f1"}, {"float3", "f2"}, {"bool1", "b0"},
        {"bool2", "b1"},  {"bool3", "b2"},  {"invscan_runnable", "b3"},
    };
    std::set<std::string> variableCodes;
    for (const auto& [name, code] : variables) {
        EXPECT_EQ(JobOperation::variableCode(name), code) << name;
        variableCodes.insert(code);
    }
    // Letters q and x, index 4, and f3 are included, so these codes are checked never to count as
    // variables.
    for (const char letter : std::string("sifbqx")) {
        for (int index = 0; index < 5; ++index) {
            const std::string code = std::string(1, letter) + std::to_string(index);
            EXPECT_EQ(JobOperation::isVariableCode(code), variableCodes.count(code) == 1) << code;
        }
    }
    // An upper-case spelling is unknown and maps to the empty string.
    EXPECT_EQ(JobOperation::variableCode("STR1"), "");
}

}  // namespace
