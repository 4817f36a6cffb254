/*
 * Checks the table of configuration keys that ConfigKeyTable holds. It covers the built-in rows,
 * parse (which reads rows from text into a caller's vector and reports an error text), find (which
 * maps a key to its row) and scdoc (which renders the rows as the manual's key reference). Each
 * row carries a key, one or more types, a default, the checks its value must pass and a meaning.
 */
#include "server/ConfigKeyTable.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProgramRun.h"
#include "support/TempDir.h"

namespace {

using Ulmaro::ConfigKeyTable;
using Row = ConfigKeyTable::Row;
using Rule = ConfigKeyTable::Rule;

TEST(ConfigKeyTableTest, TheBuiltInTableReadsWhole) {
    // An empty fault means the built-in table was read without error.
    EXPECT_EQ(ConfigKeyTable::fault(), "");
    std::set<std::string> keys;
    for (const Row& row : ConfigKeyTable::rows()) {
        EXPECT_TRUE(keys.insert(row.key).second) << row.key << " twice";
        // Every section of a key has its row, so the manual explains it.
        const size_t dot = row.key.rfind('.');
        if (dot != std::string::npos) {
            EXPECT_EQ(keys.count(row.key.substr(0, dot)), 1u) << row.key;
        }
    }
    const Row* port = ConfigKeyTable::find("protocol.network.server-port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->type, "NetworkPort");
    EXPECT_TRUE(port->required);
    EXPECT_EQ(port->rule, Rule::PortOrOff);
}

TEST(ConfigKeyTableTest, RowsReadTheirChecks) {
    std::vector<Row> rows;
    std::string error;
    // Comment and blank lines give no row, and a "-" default leaves defaultText empty. Checks are
    // words separated by blanks, and the type JobDef|Function stays one field even though it holds
    // the separator.
    ASSERT_TRUE(ConfigKeyTable::parse("# a comment\n\n"
                                      "a.b | Integer | 5 | untyped range:0..5 | Five at most.\n"
                                      "a.c | JobDef|Function | - | required secret | Either.\n"
                                      "a.* | - | - | open | Any.\n"
                                      "a.d | String | x | oneof:Left,right | A side.\n"
                                      "a.e | Integer | 1M | size | Bytes.\n",
                                      rows, error))
        << error;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].rule, Rule::Range);
    EXPECT_EQ(rows[0].low, 0);
    EXPECT_EQ(rows[0].high, 5);
    EXPECT_TRUE(rows[0].untyped);
    EXPECT_EQ(rows[0].defaultText, "5");
    EXPECT_EQ(rows[1].type, "JobDef|Function");
    EXPECT_TRUE(rows[1].allowsType("Function"));
    EXPECT_FALSE(rows[1].allowsType("String"));
    EXPECT_EQ(rows[1].firstType(), "JobDef");
    EXPECT_TRUE(rows[1].required && rows[1].secret);
    EXPECT_EQ(rows[1].defaultText, "");
    EXPECT_TRUE(rows[2].isGroup() && rows[2].open);
    // oneof choices are stored lower-cased, so Left becomes left.
    EXPECT_EQ(rows[3].choices, (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(rows[4].rule, Rule::Size);
    EXPECT_EQ(rows[4].meaning, "Bytes.");
}

TEST(ConfigKeyTableTest, ARowThatCannotBeReadIsNamedByItsLine) {
    const struct {
        const char* row;
        const char* error;
    } cases[] = {
        {"a | String | - | Too few.", "line 2: a row has five fields separated by \"|\", this one 4"},
        {"a | Strin | - | | Unknown type.", "line 2: the type \"Strin\" is none the server reads"},
        {"a | String | - | bogus | Unknown check.", "line 2: the check \"bogus\" is unknown, or a second rule"},
        {"a | String | - | port size | Two rules.", "line 2: the check \"size\" is unknown, or a second rule"},
        {"a | Integer | - | range:5..1 | Upside down.", "line 2: the check \"range:5..1\" is unknown, or a second rule"},
        {"a b | String | - | | A blank.", "line 2: the key \"a b\" is empty or holds a blank"},
        {"a | String | - | |", "line 2: the meaning is missing"},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_FALSE(ConfigKeyTable::parse(std::string("ok | String | - | | Fine.\n") + c.row + "\n", rows, error)) << c.row;
        EXPECT_EQ(error, c.error) << c.row;
        EXPECT_EQ(rows.size(), 1u) << c.row;
    }
}

TEST(ConfigKeyTableTest, AKeyFindsItsMostParticularRow) {
    const struct {
        const char* key;
        const char* row;
    } cases[] = {
        {"Ulmaro.directories.conf", "Ulmaro.directories.conf"},
        {"Ulmaro.directories.temp", "Ulmaro.directories.*"},
        {"log.channels.file.target", "log.channels.*.target"},
        {"jobs.Backup", "jobs.*"},
        {"jobs.Backup.period", "jobs.*.period"},
        {"jobs.Backup.archiver", ""},
        {"log.channels.file.target.more", ""},
        {"protocol.durabilty", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // An exact row beats a wildcard row, and "*" stands for one segment only: jobs.* covers
        // jobs.Backup but not jobs.Backup.archiver. A key deeper than every row, a misspelt key or
        // an empty key finds none.
        const Row* row = ConfigKeyTable::find(c.key);
        EXPECT_EQ(row == nullptr ? std::string() : row->key, c.row) << c.key;
    }
}

// The manual's key reference goes through scdoc as it is.
TEST(ConfigKeyTableTest, TheKeyReferenceIsScdoc) {
    // Each row becomes a bold key with its types, and with required or its default where it has
    // them, in parentheses. Its meaning follows on a tab-indented line, a group row reads
    // (section), alternative types are joined by "or", and a "*" in a key becomes an italic NAME.
    const std::string keys = ConfigKeyTable::scdoc();
    for (const char* paragraph : {
             "*protocol* (section)\n\tThe network protocol,",
             "*protocol.network.server-port* (NetworkPort, required)\n\tThe TCP port the server listens on;",
             "*protocol.network.connection.idle-timeout* (Integer, default 600)\n\tSeconds",
             // scdoc's own characters are taken literally, and "*" reads as a name.
             "*protocol.save\\_incoming* (Bool, default false)\n",
             "*log.channels.*_NAME_*.target* (String, default system:)\n",
             "*jobs.*_NAME_ (section)\n",
             "*jobs.*_NAME_*.operation* (JobDef or Function)\n",
         }) {
        EXPECT_NE(keys.find(paragraph), std::string::npos) << paragraph << "\nin\n" << keys;
    }

    UlmaroTest::TempDir dir;
    // The reference is wrapped in a minimal page with a title, a KEYS heading and a SEE ALSO
    // section, so the output can show that scdoc got past the last key.
    const std::string source = dir.write("keys.5.scd", "ulmaro-server.conf(5)\n\n# KEYS\n\n" + keys + "# SEE ALSO\n\nulmaro_server(8)\n");
    int32_t exitCode = -1;
    std::string output;
    // The shell exits 127 when scdoc is not on the path. That, or a failure to run the shell at
    // all, skips the rest of the test rather than failing it.
    if (Ulmaro::Platform::runProgram({"/bin/sh", "-c", "command -v scdoc >/dev/null || exit 127; scdoc < '" + source + "' 2>&1"},
                                     exitCode, &output) != 0 ||
        exitCode == 127) {
        GTEST_SKIP() << "no scdoc here";
    }
    // A zero exit means scdoc accepted the whole page; its messages reach output through 2>&1.
    EXPECT_EQ(exitCode, 0) << output;
    // Whole: the last key and what follows the reference.
    EXPECT_NE(output.find("Client_Filename"), std::string::npos) << output;
    EXPECT_NE(output.find("SEE ALSO"), std::string::npos) << output;
}

}  // namespace
