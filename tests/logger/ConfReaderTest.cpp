/*
 * Tests ConfReader, which loads a configuration text into a tree of named entries, each with an
 * optional type. It answers dotted keys with integer status codes and typed output values. Most
 * tests write a file into a temporary directory, build the tree, and then check both the code a
 * getter returns and whether it wrote its output argument. A LogCapture records the debug lines
 * and coded errors the reader sends through its own logger unit. The tests cover `${...}`
 * reference expansion, failed and partial builds, the per-build issue report and the reader's
 * lifetime logging. A separate step count shows that chained references cost linear work.
 */
#include "logger/ConfReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ConfText.h"
#include "common/SmartPointer.h"
#include "common/TimeSpanFields.h"
#include "logger/ConfigurationMessages.h"
#include "logger/LogCommons.h"
#include "support/LogCapture.h"
#include "support/PrintSyntaxIssue.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::LogCapture;
using UlmaroTest::TempDir;

namespace {

using UlmaroTest::confEntry;

// Each test gets a fresh directory, capture and reader. reader_ is declared after capture_, so it
// is built from a live centre and destroyed before the capture, and its destruction messages still
// land in the capture.
class ConfReaderTest : public ::testing::Test {
protected:
    // Writes the text as a file and builds the reader's tree from it.
    bool load(const std::string& text, const std::string& name = "server.conf") {
        // Using the same name again overwrites the earlier file. The bool from buildTree is passed
        // through, so a build that stops at a syntax error shows as false even though part of the
        // tree was replaced.
        return reader_->buildTree(dir_.write(name, text));
    }

    TempDir dir_;
    LogCapture capture_;
    // Held through SmartPointer so the lifetime test can end the reader early with release().
    SmartPointer<ConfReader> reader_{new ConfReader(capture_.centre())};
};

// Every getter with present, missing, untyped and wrongly typed keys. The
// output shows the value only when the getter returned 0.
struct GetterCase {
    std::string getter;
    std::string key;
    // The status the getter must return; 0 means the entry was found, typed as asked and
    // converted.
    int32_t code;
    std::string value;
};

// Each output is preset to a sentinel so a failing getter can be told apart from one that wrote
// anyway. String-like getters return the output as it stands. Numeric ones report "<untouched>" or
// "changed" on a non-zero code, and their value only on 0. An unknown getter name fails the test
// and yields "".
std::string callGetter(const ConfReader& reader, const std::string& getter, const std::string& key, int32_t& code) {
    const std::string untouched = "<untouched>";
    if (getter == "String") {
        std::string out = untouched;
        code = reader.getString(key, out);
        return out;
    }
    if (getter == "Bool") {
        bool out = false;
        code = reader.getBool(key, out);
        // A bool has no spare value to act as a sentinel, so on a non-zero code the output is
        // reported as untouched without being checked.
        return code == 0 ? (out ? "true" : "false") : untouched;
    }
    if (getter == "Integer") {
        int32_t out = -77;
        code = reader.getInteger(key, out);
        return code == 0 ? std::to_string(out) : (out == -77 ? untouched : "changed");
    }
    if (getter == "Size") {
        uint64_t out = 3;
        code = reader.getSize(key, out);
        return code == 0 ? std::to_string(out) : (out == 3 ? untouched : "changed");
    }
    if (getter == "Real") {
        double out = -1.0;
        code = reader.getReal(key, out);
        return code == 0 ? std::to_string(out) : (out == -1.0 ? untouched : "changed");
    }
    if (getter == "DirName") {
        std::string out = untouched;
        code = reader.getDirName(key, out);
        return out;
    }
    if (getter == "FileName") {
        std::string out = untouched;
        // false skips the verification that makes the same call return CONF_NOT_FOUND in
        // VerifiedFileNamesAreUnknownToAnEmptyRegistry.
        code = reader.getFileName(key, out, false);
        return out;
    }
    if (getter == "NetworkPort") {
        uint16_t out = 1;
        code = reader.getNetworkPort(key, out);
        return code == 0 ? std::to_string(out) : (out == 1 ? untouched : "changed");
    }
    if (getter == "TimeSpan") {
        TimeSpanFields out;
        // Only days carries the sentinel; a non-zero code with days still at -9 counts as
        // untouched.
        out.days = -9;
        code = reader.getTimeSpan(key, out);
        if (code != 0) return out.days == -9 ? untouched : "changed";
        // Rendered as sign, then days, hours, minutes and seconds; for example P1D2H3M4S gives
        // "1d2h3m4s".
        return std::string(out.negative ? "-" : "") + std::to_string(out.days) + "d" + std::to_string(out.hours) + "h" +
               std::to_string(out.minutes) + "m" + std::to_string(out.seconds) + "s";
    }
    // Reached only through a typo in a case table; the empty result then also fails the value
    // comparison.
    ADD_FAILURE() << "no getter " << getter;
    return "";
}

TEST_F(ConfReaderTest, GettersAnswerWithCodesAndTypedValues) {
    // All entries sit under the group v, so every key is "v.<name>". The fourth confEntry argument
    // holds the text of nested entries, and an empty type makes an untyped entry.
    ASSERT_TRUE(load(confEntry(
        "v", "", "",
        confEntry("string", "String", "  Some Text ") + confEntry("bool", "Bool", "TRUE") +
            confEntry("no", "Bool", "False") + confEntry("blank", "Bool", " true") + confEntry("yes", "Bool", "yes") +
            confEntry("int", "Integer", "42") + confEntry("big", "Integer", "3000000000") +
            confEntry("small", "Integer", "-3000000000") + confEntry("digits", "Integer", "-17 apples") +
            confEntry("word", "Integer", "many") + confEntry("real", "Real", "2.5") +
            confEntry("exp", "Real", "-1e3x") + confEntry("dir", "DirName", "a//b\\\\\\\\c") +
            confEntry("emptydir", "DirName", "") + confEntry("file", "FileName", "logs//server.log") +
            confEntry("wild", "FileName", "logs/*.log") + confEntry("ask", "FileName", "log?.txt") +
            confEntry("folder", "FileName", "logs/") + confEntry("port", "NetworkPort", "8080") +
            confEntry("bigport", "NetworkPort", "65616") + confEntry("span", "TimeSpan", "P1D2H3M4S") +
            confEntry("badspan", "TimeSpan", "1D") + confEntry("untyped", "", "value") +
            confEntry("size", "Integer", "5G") + confEntry("plain", "Integer", "1053696"))));
    // Integer clamps to the int32 range: 3000000000 gives 2147483647, and -3000000000 gives
    // -2147483648. It reads a leading number ("-17 apples" gives -17) and reads a non-number as 0,
    // still with code 0. Bool ignores case but rejects a leading blank and "yes" with code 4.
    // FileName rejects wildcards and a trailing slash with code 5. The port 65616 comes back as
    // 80, which is 65616 - 65536. Size accepts a G suffix: 5 * 1024^3 = 5368709120. Size rejects
    // trailing text and negative numbers with code 5.
    const std::vector<GetterCase> cases = {
        {"String", "v.string", 0, "  Some Text "},
        {"Bool", "v.bool", 0, "true"},
        {"Bool", "v.no", 0, "false"},
        {"Bool", "v.blank", 4, "<untouched>"},
        {"Bool", "v.yes", 4, "<untouched>"},
        {"Integer", "v.int", 0, "42"},
        {"Integer", "v.big", 0, "2147483647"},
        {"Integer", "v.small", 0, "-2147483648"},
        {"Integer", "v.digits", 0, "-17"},
        {"Integer", "v.word", 0, "0"},
        {"Real", "v.real", 0, "2.500000"},
        {"Real", "v.exp", 0, "-1000.000000"},
        {"DirName", "v.dir", 0, "a/b/c/"},
        {"DirName", "v.emptydir", 0, ""},
        {"FileName", "v.file", 0, "logs/server.log"},
        {"FileName", "v.wild", 5, "<untouched>"},
        {"FileName", "v.ask", 5, "<untouched>"},
        {"FileName", "v.folder", 5, "<untouched>"},
        {"NetworkPort", "v.port", 0, "8080"},
        {"NetworkPort", "v.bigport", 0, "80"},
        {"TimeSpan", "v.span", 0, "1d2h3m4s"},
        {"TimeSpan", "v.badspan", 5, "<untouched>"},
        {"Size", "v.size", 0, "5368709120"},
        {"Size", "v.plain", 0, "1053696"},
        {"Size", "v.digits", 5, "<untouched>"},
        {"Size", "v.small", 5, "<untouched>"},
    };
    for (const GetterCase& c : cases) {
        int32_t code = -1;
        const std::string value = callGetter(*reader_, c.getter, c.key, code);
        // The getter and key are streamed so a failure names the row that broke.
        EXPECT_EQ(code, c.code) << c.getter << " " << c.key;
        EXPECT_EQ(value, c.value) << c.getter << " " << c.key;
    }
    // Missing, untyped, a group and a wrong type give the same codes for every getter.
    const std::vector<std::string> getters = {"String",   "Bool",        "Integer",  "Real", "DirName",
                                              "FileName", "NetworkPort", "TimeSpan", "Size"};
    for (const std::string& getter : getters) {
        // A missing key and the empty key give 2, an untyped entry and a group give 1, and a wrong
        // type gives 3. Integer and Size are given the Real entry because Size reads Integer-typed
        // entries such as v.size, so v.int would not be a wrong type for it.
        const std::vector<GetterCase> failures = {
            {getter, "v.missing", 2, "<untouched>"},
            {getter, "", 2, "<untouched>"},
            {getter, "v.untyped", 1, "<untouched>"},
            {getter, "v", 1, "<untouched>"},
            {getter, getter == "Integer" || getter == "Size" ? "v.real" : "v.int", 3, "<untouched>"},
        };
        for (const GetterCase& c : failures) {
            int32_t code = -1;
            const std::string value = callGetter(*reader_, c.getter, c.key, code);
            EXPECT_EQ(code, c.code) << c.getter << " '" << c.key << "'";
            EXPECT_EQ(value, c.value) << c.getter << " '" << c.key << "'";
        }
    }
    // Comes from the String getter meeting v.int in the failure loop.
    EXPECT_TRUE(capture_.hasDebug("ConfReader: Found, but type is \"Integer\", not \"String\"."));
}

TEST_F(ConfReaderTest, StringsAreTrimmedAndLowerCasedOnRequest) {
    ASSERT_TRUE(load(confEntry("s", "String", "  MiXed Case  ")));
    std::string out;
    // The third argument trims blanks at both ends and the fourth lowers case; each works without
    // the other.
    EXPECT_EQ(reader_->getString("s", out, true, false), 0);
    EXPECT_EQ(out, "MiXed Case");
    EXPECT_EQ(reader_->getString("s", out, false, true), 0);
    EXPECT_EQ(out, "  mixed case  ");
    EXPECT_EQ(reader_->getString("s", out, true, true), 0);
    EXPECT_EQ(out, "mixed case");
}

TEST_F(ConfReaderTest, VerifiedFileNamesAreUnknownToAnEmptyRegistry) {
    ASSERT_TRUE(load(confEntry("f", "FileName", "bin/tool")));
    std::string out = "<untouched>";
    // With verification asked for and nothing known, the lookup fails as not found and leaves the
    // output as it was. Without verification the raw value is returned.
    EXPECT_EQ(reader_->getFileName("f", out, true), ConfReader::CONF_NOT_FOUND);
    EXPECT_EQ(out, "<untouched>");
    EXPECT_EQ(reader_->getFileName("f", out, false), 0);
    EXPECT_EQ(out, "bin/tool");
}

TEST_F(ConfReaderTest, KeysTakeTheFirstEntryOfEachName) {
    ASSERT_TRUE(
        load(confEntry("a", "", "", confEntry("x", "String", "first")) +
             confEntry("a", "", "", confEntry("x", "String", "second") + confEntry("y", "String", "only here"))));
    std::string out;
    // With two groups named "a", the first wins. The rest of the key is resolved only below that
    // group, so "a.y", which exists only in the second, is not found.
    EXPECT_EQ(reader_->getString("a.x", out), 0);
    EXPECT_EQ(out, "first");
    // The rest of the key is looked for below the first "a" only.
    EXPECT_EQ(reader_->getString("a.y", out), ConfReader::CONF_NOT_FOUND);
    // Names compare exactly.
    EXPECT_EQ(reader_->getString("A.x", out), ConfReader::CONF_NOT_FOUND);
}

TEST_F(ConfReaderTest, SubObjectsAreListedInFileOrder) {
    ASSERT_TRUE(
        load(confEntry("log", "", "",
                       confEntry("channels", "", "",
                                 confEntry("zeta", "", "") + confEntry("alpha", "", "") + confEntry("mid", "", "")) +
                           confEntry("leaf", "String", "x"))));
    // names starts non-empty to show that getSubObjects appends the child names in file order
    // rather than clearing the list.
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(reader_->getSubObjects("log.channels", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "zeta", "alpha", "mid"}));
    names.clear();
    // A leaf is found and has no children, so it returns 0 with nothing appended. A missing key or
    // the empty key returns not found.
    EXPECT_EQ(reader_->getSubObjects("log.leaf", names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(reader_->getSubObjects("log.none", names), ConfReader::CONF_NOT_FOUND);
    EXPECT_EQ(reader_->getSubObjects("", names), ConfReader::CONF_NOT_FOUND);
    // The count is that of the whole list, names from before included.
    EXPECT_TRUE(capture_.hasDebug("ConfReader: Found 4 sub-objects."));
}

struct ReferenceCase {
    std::string key;
    int32_t code;
    std::string value;
};

TEST_F(ConfReaderTest, ReferencesAreExpanded) {
    ASSERT_TRUE(load(confEntry("base", "String", "/opt/ulmaro") + confEntry("home", "DirName", "/opt/ulmaro") +
                     confEntry("group", "", "") + confEntry("plain", "String", "${base}x") +
                     confEntry("dir", "DirName", "${home}data") + confEntry("file", "FileName", "${home}log//a.log") +
                     confEntry("two", "String", "${base}|${base}") + confEntry("chain", "String", "<${plain}>") +
                     confEntry("typed", "Integer", "${base}") + confEntry("open", "String", "a${base") +
                     confEntry("missing", "String", "${nothing}") + confEntry("untyped", "String", "${group}") +
                     confEntry("empty", "String", "${}") + confEntry("self", "String", "${self}") +
                     confEntry("ping", "String", "x${pong}") + confEntry("pong", "String", "${ping}") +
                     confEntry("double", "String", "${double}${double}") + confEntry("many", "String", "${ring}") +
                     confEntry("ring", "String", "r${many}")));
    // ${name} is replaced by the referenced entry's value. The failing rows use getString with out
    // starting empty, which shows that no partial result is written on failure. "typed" fails with
    // 3 because the entry itself is Integer. A reference to a group has no value, and "${}" finds
    // nothing. A reference back to the entry itself, a two-entry cycle, a value naming itself
    // twice, and a longer ring all end as CONF_REFERENCE_LOOP.
    const std::vector<ReferenceCase> cases = {
        {"plain", 0,
         "/opt/ulmaro"
         "x"},
        // A referenced DirName brings its separator along.
        {"dir", 0, "/opt/ulmaro/data/"},
        {"file", 0, "/opt/ulmaro/log/a.log"},
        {"two", 0, "/opt/ulmaro|/opt/ulmaro"},
        // References brought in by a replacement are expanded too.
        {"chain", 0,
         "</opt/ulmaro"
         "x>"},
        // The reference is expanded whatever type the referenced entry has.
        {"typed", 3, ""},
        {"open", ConfReader::CONF_OPEN_REFERENCE, ""},
        {"missing", ConfReader::CONF_NOT_FOUND, ""},
        {"untyped", ConfReader::CONF_NO_VALUE, ""},
        {"empty", ConfReader::CONF_NOT_FOUND, ""},
        {"self", ConfReader::CONF_REFERENCE_LOOP, ""},
        {"ping", ConfReader::CONF_REFERENCE_LOOP, ""},
        {"double", ConfReader::CONF_REFERENCE_LOOP, ""},
        {"many", ConfReader::CONF_REFERENCE_LOOP, ""},
    };
    for (const ReferenceCase& c : cases) {
        std::string out;
        int32_t code = -1;
        // dir and file go through their own getters so that separator collapsing and the trailing
        // slash of DirName apply to the expanded text.
        if (c.key == "dir") {
            code = reader_->getDirName(c.key, out);
        } else if (c.key == "file") {
            code = reader_->getFileName(c.key, out);
        } else {
            code = reader_->getString(c.key, out);
        }
        EXPECT_EQ(code, c.code) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
    // An unclosed reference and every loop are reported with the key.
    EXPECT_EQ(capture_.countCoded(LogCommons::ERROR, ConfReader::kModuleId, ConfigurationMessages::BAD_REFERENCE), 5);
    EXPECT_EQ(capture_.parametersOf(LogCommons::ERROR, ConfReader::kModuleId, ConfigurationMessages::BAD_REFERENCE),
              std::vector<std::string>{"open"});
    // Each resolved reference is traced with its name and value.
    EXPECT_TRUE(capture_.hasDebug("ConfReader: Reference \"base\" = \"/opt/ulmaro\"."));
}

TEST_F(ConfReaderTest, ManyReferencesInOneValueStillExpand) {
    std::string value;
    // Exactly kMaxReplacements references to x fit in one value, and each adds "ab", so the result
    // is twice that long. One more reference is refused with the same code as a loop.
    for (int i = 0; i < ConfReader::kMaxReplacements; ++i) value += "${x}";
    ASSERT_TRUE(load(confEntry("x", "String", "ab") + confEntry("all", "String", value) +
                     confEntry("over", "String", value + "${x}")));
    std::string out;
    EXPECT_EQ(reader_->getString("all", out), 0);
    EXPECT_EQ(out.size(), 2u * ConfReader::kMaxReplacements);
    EXPECT_EQ(reader_->getString("over", out), ConfReader::CONF_REFERENCE_LOOP);
}

TEST_F(ConfReaderTest, AnUnreadableFileKeepsTheOldTree) {
    ASSERT_TRUE(load(confEntry("a", "String", "old")));
    const std::string missing = dir_.file("nowhere.conf");
    // The failed read returns false and leaves the tree from the earlier build. CANNOT_READ
    // carries the path and a non-empty reason.
    EXPECT_FALSE(reader_->buildTree(missing));
    std::string out;
    EXPECT_EQ(reader_->getString("a", out), 0);
    EXPECT_EQ(out, "old");
    const std::vector<std::string> params =
        capture_.parametersOf(LogCommons::ERROR, ConfReader::kModuleId, ConfigurationMessages::CANNOT_READ);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], missing);
    EXPECT_FALSE(params[1].empty());
}

TEST_F(ConfReaderTest, ASyntaxErrorKeepsTheEntriesBeforeItAndNamesItsLine) {
    ASSERT_TRUE(load(confEntry("a", "String", "old") + confEntry("gone", "String", "old")));
    // "d String = x {}" lacks the parentheses around its type that the form "a(String) = x {}" in
    // the next test has.
    const std::string text = confEntry("a", "String", "new") + confEntry("b", "", "", confEntry("c", "Integer", "3")) +
                             "\n"
                             "d String = x {}\n";
    // The build fails, but entries parsed before the error replace the old tree: a is new, b.c
    // exists, and "gone", absent from the new text, is not found.
    EXPECT_FALSE(load(text));
    std::string out;
    EXPECT_EQ(reader_->getString("a", out), 0);
    EXPECT_EQ(out, "new");
    int32_t number = 0;
    EXPECT_EQ(reader_->getInteger("b.c", number), 0);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(reader_->getString("gone", out), ConfReader::CONF_NOT_FOUND);
    const std::vector<std::string> params =
        capture_.parametersOf(LogCommons::ERROR, ConfReader::kModuleId, ConfigurationMessages::SYNTAX);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], dir_.file("server.conf"));
    EXPECT_TRUE(capture_.hasDebug(", line 5.")) << "the error lies in line 5";
    const std::vector<std::string> lines = capture_.debugLines();
    // The partial build does not log the message a completed build logs, so it appears once, from
    // the first load.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ConfReader: DOM tree built."), 1) << "only the first build";
}

// The report of each build: an unreadable file, a syntax error and what the
// lenient rules let pass, each with its line; nothing after a clean build.
TEST_F(ConfReaderTest, EachBuildReportsWhatItFoundWrong) {
    const std::string missing = dir_.file("nowhere.conf");
    EXPECT_FALSE(reader_->buildTree(missing));
    ConfReader::BuildReport report = reader_->getBuildReport();
    EXPECT_EQ(report.path, missing);
    EXPECT_EQ(report.issues, (std::vector<SyntaxIssue>{{0, "cannot be read: File does not exist."}}));

    EXPECT_FALSE(load("a(String) = x {}\nb String) = y {}\n"));
    report = reader_->getBuildReport();
    EXPECT_EQ(report.path, dir_.file("server.conf"));
    EXPECT_EQ(report.issues, (std::vector<SyntaxIssue>{{2, "expected '(' after the name \"b\", found \"String\""}}));

    // Read whole, so the build succeeds; the open block is told all the same.
    EXPECT_TRUE(load("a() = x {\n  b(Integer) = 1 {}\n"));
    EXPECT_EQ(reader_->getBuildReport().issues,
              (std::vector<SyntaxIssue>{{1, "the block of \"a\" is never closed: a '}' is missing"}}));
    EXPECT_EQ(reader_->getLine("a.b"), 2);
    EXPECT_EQ(reader_->getLine("a.c"), 0);

    EXPECT_TRUE(load("a() = x {\n  b(Integer) = 1 {}\n}\n"));
    // A clean build leaves an empty list, so every build replaces the report.
    EXPECT_TRUE(reader_->getBuildReport().issues.empty());
}

TEST_F(ConfReaderTest, AReloadReplacesTheWholeTree) {
    ASSERT_TRUE(load(confEntry("a", "String", "one") + confEntry("b", "String", "two")));
    ASSERT_TRUE(load(confEntry("a", "String", "three"), "other.conf"));
    std::string out;
    EXPECT_EQ(reader_->getString("a", out), 0);
    EXPECT_EQ(out, "three");
    // b existed only in the first file, so the reload dropped it rather than merging.
    EXPECT_EQ(reader_->getString("b", out), ConfReader::CONF_NOT_FOUND);
    EXPECT_TRUE(capture_.hasDebug("ConfReader: DOM tree built."));
}

TEST_F(ConfReaderTest, AnEmptyReaderFindsNothing) {
    std::string out;
    // Before any build there is no tree; every lookup is not found.
    EXPECT_EQ(reader_->getString("a", out), ConfReader::CONF_NOT_FOUND);
    std::vector<std::string> names;
    EXPECT_EQ(reader_->getSubObjects("a", names), ConfReader::CONF_NOT_FOUND);
}

TEST_F(ConfReaderTest, LogsThroughItsOwnUnitOfTheConfigurationModule) {
    EXPECT_TRUE(capture_.hasDebug("LoggerUnit: Created logger for the Configuration module."));
    EXPECT_TRUE(capture_.hasDebug("ConfReader: Created."));
    ASSERT_FALSE(reader_->getLoggerUnit().isNull());
    EXPECT_EQ(reader_->getLoggerUnit()->getModuleId(), ConfReader::kModuleId);
    reader_.release();
    const std::vector<std::string> lines = capture_.debugLines();
    ASSERT_GE(lines.size(), 2u);
    // The reader logs its own destruction before its logger unit's. The logger unit thus outlives
    // the reader's last message and ends right after it.
    EXPECT_EQ(lines[lines.size() - 2], "ConfReader: Destroyed.");
    EXPECT_EQ(lines.back(), "LoggerUnit: Destroyed logger for the Configuration module.");
}

}  // namespace

TEST_F(ConfReaderTest, AnUntypedEntryIsReadAsTheTypeAskedForOnlyOnRequest) {
    ASSERT_TRUE(load(confEntry("v", "", "",
                               confEntry("text", "", " word ") + confEntry("flag", "", "True") +
                                   confEntry("count", "", "12") + confEntry("span", "", "P1D") +
                                   confEntry("typed", "Integer", "5") + confEntry("group", "", "", confEntry("x", "", "y")))));
    std::string text;
    EXPECT_EQ(reader_->getString("v.text", text), ConfReader::CONF_NO_VALUE);
    // The fifth argument lets an untyped entry be read as the type asked for. With trimming on, "
    // word " becomes "word".
    EXPECT_EQ(reader_->getString("v.text", text, true, false, true), ConfReader::CONF_OK);
    EXPECT_EQ(text, "word");
    bool flag = false;
    EXPECT_EQ(reader_->getBool("v.flag", flag, true), ConfReader::CONF_OK);
    EXPECT_TRUE(flag);
    // The untyped text must still convert: "word" is neither a bool nor a time span, so these give
    // CONF_NOT_BOOL and CONF_BAD_FORMAT.
    EXPECT_EQ(reader_->getBool("v.text", flag, true), ConfReader::CONF_NOT_BOOL);
    int32_t number = 0;
    EXPECT_EQ(reader_->getInteger("v.count", number, true), ConfReader::CONF_OK);
    EXPECT_EQ(number, 12);
    TimeSpanFields span;
    EXPECT_EQ(reader_->getTimeSpan("v.span", span, true), ConfReader::CONF_OK);
    EXPECT_EQ(reader_->getTimeSpan("v.text", span, true), ConfReader::CONF_BAD_FORMAT);
    // A declared type still has to match, and a group still holds no value.
    EXPECT_EQ(reader_->getString("v.typed", text, false, false, true), ConfReader::CONF_WRONG_TYPE);
    EXPECT_EQ(reader_->getString("v.group", text, false, false, true), ConfReader::CONF_NO_VALUE);
    // getValue takes the type name as a string; with the flag set, the untyped "12" is returned as
    // text.
    EXPECT_EQ(reader_->getValue("v.count", "JobDef", text, true), ConfReader::CONF_OK);
    EXPECT_EQ(text, "12");
}

// Keys that each refer twice to the next, the last to the first: every key
// takes the most replacements a value may. Reading them all must cost work
// in proportion to the references, however many entries lie beside them (a
// walk along the siblings for each reference made checking 2,000 such keys
// take most of a minute).
uint64_t stepsToReadChain(int32_t keys) {
    std::string text;
    for (int32_t i = 0; i < keys; ++i) {
        // k_i refers twice to k_(i+1 mod keys); with three keys, k2 holds "${k0}${k0}". The chain
        // closes, so every lookup ends in a loop after the most replacements allowed.
        const std::string next = "${k" + std::to_string((i + 1) % keys) + "}";
        text += confEntry("k" + std::to_string(i), "String", next + next);
    }
    LogCapture capture;
    ConfReader reader(capture.centre());
    // Built straight from text, so no file is written.
    EXPECT_TRUE(reader.buildTreeFromText("chain.conf", text));
    // Only the steps taken by the reads below are counted, not those of the build.
    const uint64_t before = reader.lookupSteps();
    for (int32_t i = 0; i < keys; ++i) {
        std::string value;
        EXPECT_EQ(reader.getString("k" + std::to_string(i), value), ConfReader::CONF_REFERENCE_LOOP) << i;
    }
    return reader.lookupSteps() - before;
}

TEST(ConfReaderCostTest, ChainedReferencesCostWorkLinearInTheirNumber) {
    const uint64_t thousand = stepsToReadChain(1000);
    const uint64_t twoThousand = stepsToReadChain(2000);
    // Each key looked up, and each of its replacements.
    EXPECT_GE(thousand, 1000u * (ConfReader::kMaxReplacements + 1));
    // Twice the keys may cost at most twice the steps. Work that grew with the number of sibling
    // entries for each reference would roughly quadruple instead.
    EXPECT_LE(twoThousand, 2 * thousand) << thousand << " entries examined for 1,000 keys";
}
