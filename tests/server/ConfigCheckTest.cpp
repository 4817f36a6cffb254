/*
 * Tests the configuration check against the shipped server.conf and job definitions, laid out in a
 * temporary tree with the root and ports filled in. Most tests edit one spot of the shipped text,
 * write it as the tree's server.conf and compare the findings, with directories stripped from file
 * names, to exact strings. Expected line numbers come from a marker searched in the edited text,
 * so cases keep working as the shipped file changes. Other tests cover the closest-name
 * suggestion, the separate list of hints for periods counted in minutes, job definitions, TLS
 * files and directories that cannot be made.
 */
#include "server/ConfigCheck.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "server/CheckedConfiguration.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace {

using Ulmaro::CheckedConfiguration;
using Ulmaro::ConfigCheck;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;

// What a check of the file finds.
std::vector<ConfigCheck::Finding> findingsOf(const std::string& path) {
    // Each call reads the file afresh, so an edit written just before is what gets checked.
    return CheckedConfiguration::read(path, true)->findings();
}

// The line of the first occurrence of the marker; 0 without one.
int32_t lineOf(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    if (marker.empty() || at == std::string::npos) return 0;
    return 1 + static_cast<int32_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

// The shipped server.conf and job definitions, laid out in a directory of the test's own.
class ConfigCheckTest : public ::testing::Test {
protected:
    ConfigCheckTest() {
        // The shipped file holds @ROOT@, @PORT@ and @METRICS_PORT@ placeholders, which must be
        // filled before the file can be checked.
        std::string text = TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/dist/Configuration/server.conf");
        replaceAll(text, "@ROOT@", tree_.path());
        replaceAll(text, "@PORT@", "47070");
        replaceAll(text, "@METRICS_PORT@", "47071");
        shipped_ = text;
        // The shipped job definitions sit beside server.conf, so the jobs named in it resolve as
        // in an installation.
        tree_.write("Configuration/server.jobs",
                    TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/dist/Configuration/server.jobs"));
        std::filesystem::create_directories(tree_.file("Log"));
    }

    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        // Searching again from past the inserted text keeps a replacement that contains from from
        // being replaced over and over.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    // The findings of the text as server.conf, with the directory taken off the file names.
    std::vector<std::string> check(const std::string& text) {
        std::vector<std::string> shown;
        const std::string path = tree_.write("Configuration/server.conf", text);
        for (ConfigCheck::Finding finding : findingsOf(path)) {
            // Without a '/', find_last_of gives npos, and npos plus one wraps to 0, so the whole
            // name is kept.
            finding.file = finding.file.substr(finding.file.find_last_of('/') + 1);
            shown.push_back(finding.toString());
        }
        return shown;
    }

    // The text with the first occurrence of from replaced.
    std::string edited(const std::string& from, const std::string& to) const {
        std::string text = shipped_;
        const size_t at = text.find(from);
        // A from that has drifted out of the shipped file fails here, and the text is returned
        // unchanged instead of silently testing something else.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }

    TempDir tree_;
    std::string shipped_;
    // The log directory of the tree: its Log/.
    ScopedEnvironment installDir_{"InstallDir", tree_.path() + "/"};
};

TEST_F(ConfigCheckTest, TheShippedConfigurationHasNoErrors) { EXPECT_EQ(check(shipped_), std::vector<std::string>{}); }

// Each broken file names its line; "marker" finds the line in the broken text.
TEST_F(ConfigCheckTest, EachBrokenFileNamesItsLine) {
    struct Case {
        const char* from;
        const char* to;
        const char* marker;
        std::string finding;
        // Lines below the marker's.
        int32_t below = 0;
    };
    // Each case must yield exactly one finding. Where the finding sits on a later line than any
    // unique marker, "below" adds the difference. For example, the marker "\n    server-port(" is
    // found at the newline that ends the line before, so below = 1 moves to the inserted line. A
    // case with an empty marker, such as the removed server-port, expects a finding without a
    // line.
    const Case cases[] = {
        // Syntax.
        {"jobs(FileName) = \"${root}Configuration/server.jobs\" {}", "jobs(FileName) = \"${root}Configuration/server.jobs {}",
         "jobs(FileName)", "the quote \" opened here is never closed: the rest of the file is one token"},
        {"        }\n    }\n}\n\njobs", "        }\n    }\n\njobs", "log()",
         "the block of \"log\" is never closed: a '}' is missing"},
        {"idle-timeout(Integer) = \"600\" {}", "idle-timeout(Integer) = \"600\"", "idle-timeout",
         "expected '{' after the value of \"idle-timeout\", found \"}\"", 1},
        // Values the server cannot use.
        {"compression(String) = \"\"", "compression(String) = \"global=gzp\"", "compression",
         "Ulmaro.compression: \"global=gzp\" is no compression setting: \"global=gzip\", \"temp=gzip\" or \"\""},
        {"idle-timeout(Integer) = \"600\"", "idle-timeout(Integer) = \"10m\"", "idle-timeout",
         "protocol.network.connection.idle-timeout: \"10m\" is not a whole number"},
        {"max-string-length(Integer)", "max-string-length(Integr)", "max-string-length",
         "protocol.network.max-string-length: the type (Integr) is unknown; the types are String, Bool, Integer, "
         "Real, DirName, FileName, NetworkPort, TimeSpan, JobDef or Function"},
        {"server-port(NetworkPort) = \"47070\"", "server-port(Integer) = \"47070\"", "server-port",
         "protocol.network.server-port: is written as (Integer); the server reads it as (NetworkPort)"},
        {"server-port(NetworkPort) = \"47070\"", "server-port(NetworkPort) = \"70000\"", "server-port",
         "protocol.network.server-port: \"70000\" is no port: a port is a number from 1 to 65535"},
        {"server-port(NetworkPort) = \"47070\" {}", "", "",
         "protocol.network.server-port: missing; the server needs it (NetworkPort)"},
        {"save_incoming(Bool) = \"false\"", "save_incoming(Bool) = \"yes\"", "save_incoming",
         "protocol.save_incoming: \"yes\" must be true or false"},
        {"durability(String) = \"batch\"", "durability(String) = \"fsync\"", "durability",
         "protocol.durability: \"fsync\" is no durability: \"file\" or \"batch\""},
        {"min-free-space(Integer) = \"1053696\"", "min-free-space(Integer) = \"-1\"", "min-free-space",
         "protocol.min-free-space: \"-1\" is no size: a number of bytes, with K, M or G after it for KiB, MiB or GiB "
         "(such as 512M)"},
        {"severity(String) = \"NOTICE\"", "severity(String) = \"WARN\"", "severity",
         "log.global.severity: \"WARN\" is no severity: NOTICE, WARNING, ERROR, CRITICAL, FATAL or NONE"},
        {"listen(String) = \"127.0.0.1:47071\"", "listen(String) = \"localhost:47071\"", "listen(String)",
         "metrics.listen: \"localhost\" is not an IPv4 address: write ADDRESS:PORT with an IPv4 address, or \"\" for "
         "none"},
        {"listen(String) = \"127.0.0.1:47071\" {}", "listen(String) = \"127.0.0.1:47071\" {}\npages(String) = \"clients, metrics\" {}",
         "pages(", "metrics.pages: \"metrics\" is no page: clients, connections"},
        {"listen-address(String) = \"\"", "listen-address(String) = \"127.0.0.1:47070\"", "listen-address",
         "protocol.network.listen-address: \"127.0.0.1:47070\" is not an IPv4 address (four numbers of 0 to 255), "
         "nor \"\" for every address"},
        {"allow(String) = \"\"", "allow(String) = \"10.0.0.0/8 192.168.1.0/24\"", "allow(",
         "protocol.network.allow: \"10.0.0.0/8 192.168.1.0/24\" has no prefix length of 0 to 32 after the \"/\"; "
         "write IPv4 addresses and blocks such as 10.0.0.0/8, separated by commas, or \"\" for every address"},
        {"control-allow(String) = \"\"", "control-allow(String) = \"127.0.0.1,\"", "control-allow",
         "protocol.network.control-allow: an empty item in \"127.0.0.1,\"; write IPv4 addresses and blocks such as "
         "10.0.0.0/8, separated by commas, or \"\" for every address"},
        {"control-allow(String) = \"\"", "control-allow(String) = \"10.1.2.3/8\"", "control-allow",
         "protocol.network.control-allow: \"10.1.2.3/8\" has bits set beyond its prefix; the block is 10.0.0.0/8; "
         "write IPv4 addresses and blocks such as 10.0.0.0/8, separated by commas, or \"\" for every address"},
        {"server-port(NetworkPort) = \"47070\" {}", "server-port(NetworkPort) = \"47070\" {}\nupstream-port(NetworkPort) = \"0\" {}",
         "upstream-port", "protocol.network.upstream-port: \"0\" is no port: a port is a number from 1 to 65535"},
        // A server without a plain port needs a TLS port, which needs its certificate.
        {"server-port(NetworkPort) = \"47070\"", "server-port(NetworkPort) = \"0\"", "server-port",
         "protocol.network.server-port: \"0\" leaves the server no port: without a plain port it needs "
         "\"protocol.network.tls.port\""},
        {"server-port(NetworkPort) = \"47070\" {}",
         "server-port(NetworkPort) = \"47070\" {}\ntls() = \"\" {\n port(NetworkPort) = \"47443\" {}\n}", " port(",
         "protocol.network.tls.port: needs \"protocol.network.tls.certificate\" and \"protocol.network.tls.key\""},
        {"transfers(Bool) = \"true\"", "transfers(Bool) = \"on\"", "transfers",
         "log.transfers: \"on\" must be true or false"},
        {"debug-level(Integer) = \"0\"", "debug-level(Integer) = \"9\"", "debug-level",
         "log.global.debug-level: \"9\" is out of range: it must be from 0 to 5"},
        {"format(String) = \"line\"", "format(String) = \"syslog\"", "format",
         "log.format: \"syslog\" is none of \"classic\", \"line\" or \"json\""},
        {"time(String) = \"local\"", "time(String) = \"gmt\"", "time(String)",
         "log.time: \"gmt\" is none of \"local\", \"utc\" or \"zulu\""},
        {"${root}data/incoming/", "${rot}data/incoming/", "incoming(DirName)",
         "Ulmaro.directories.incoming: a \"${...}\" reference in it names no entry"},
        {"incoming(DirName) = \"${root}data/incoming/\"", "incoming() = \"${root}data/incoming/\"",
         "incoming()", "Ulmaro.directories.incoming: has no type, so the server cannot read it: write it as (DirName)"},
        {"server.jobs\" {}", "server.jobs\" {\n    SendData() = \"\" {\n        period() = \"1h\" {}\n    }\n}",
         "period()", "jobs.SendData.period: \"1h\" is no duration (such as PT1H or P1D)"},
        // Keys and sections the server does not know, the close ones named.
        {"durability(String)", "durabilty(String)", "durabilty",
         "protocol.durabilty: unknown key; did you mean \"protocol.durability\"?"},
        {"metrics() = \"\"", "metric() = \"\"", "metric()", "metric: unknown section; did you mean \"metrics\"?"},
        {"idle-timeout(Integer)", "Idle-Timeout(Integer)", "Idle-Timeout",
         "protocol.network.connection.Idle-Timeout: unknown key; did you mean "
         "\"protocol.network.connection.idle-timeout\"?"},
        {"save_incoming(Bool) = \"false\" {}", "save_incoming(Bool) = \"false\" {}\n    frobnicate(Bool) = \"true\" {}",
         "frobnicate", "protocol.frobnicate: unknown key, which the server does not read"},
        // A key of a section below, given a level too high.
        {"save_incoming(Bool) = \"false\" {}",
         "save_incoming(Bool) = \"false\" {}\n    server-port(NetworkPort) = \"27070\" {}", "\n    server-port(",
         "protocol.server-port: unknown key; did you mean \"protocol.network.server-port\"?", 1},
        {"target(String) = \"file:///server.log\" {}", "target(String) = \"file:///server.log\" {\n    size() = \"\" {}\n}",
         "size()", "log.channels.file.target.size: unknown section, which the server does not read"},
        {"max-string-length(Integer)", "max.string.length(Integer)", "max.string",
         "protocol.network.max.string.length: the name holds \".\", so no key reaches this entry"},
        // Given twice: the second is never read.
        {"durability(String) = \"batch\" {}", "durability(String) = \"batch\" {}\n    durability(String) = \"file\" {}",
         "\"file\" {}", "protocol.durability: given twice: only the first, in line " +
                             std::to_string(lineOf(shipped_, "durability(")) + ", is read"},
        {"metrics() = \"\" {", "metrics() = \"\" {}\nmetrics() = \"\" {", "{}\nmetrics",
         "metrics: given twice: only the first, in line " + std::to_string(lineOf(shipped_, "metrics(")) + ", is read", 1},
        // Log targets.
        {"file:///server.log", "fil:///server.log", "target(",
         "log.channels.file.target: \"fil:///server.log\" is no log target: \"system:\" (syslog) or \"file:///NAME\" (a "
         "file in the log directory)"},
        {"file:///server.log", "file:///gone/server.log", "target(",
         "log.channels.file.target: \"file:///gone/server.log\" cannot be opened: its directory \"" +
             tree_.file("Log/gone") + "\": No such file or directory (ENOENT)"},
        {"file:///server.log", "file:///", "target(", "log.channels.file.target: \"file:///\" names no file: write \"file:///NAME\""},
        // Ranges and sizes.
        {"max-string-length(Integer) = \"65536\"", "max-string-length(Integer) = \"0\"", "max-string-length",
         "protocol.network.max-string-length: \"0\" is out of range: it must be at least 1"},
        {"idle-timeout(Integer) = \"600\"", "idle-timeout(Integer) = \"3000000000\"", "idle-timeout",
         "protocol.network.connection.idle-timeout: \"3000000000\" is out of range: it must be at most 2147483647"},
        {"min-free-space(Integer) = \"1053696\"", "min-free-space(Integer) = \"2 GB\"", "min-free-space",
         "protocol.min-free-space: \"2 GB\" is no size: a number of bytes, with K, M or G after it for KiB, MiB or GiB "
         "(such as 512M)"},
        // A block never closed: the block is told, not what it swallowed.
        {"    compression(String) = \"\" {}\n}", "    compression(String) = \"\" {}\n", "Ulmaro()",
         "the block of \"Ulmaro\" is never closed: a '}' is missing"},
        // An inner block's "}" missing: the outer "}" closes it, and the inner block is told.
        {"data/dist/\" {}\n    }\n", "data/dist/\" {}\n", "directories()",
         "the block of \"directories\" is never closed: a '}' is missing"},
    };
    for (const Case& c : cases) {
        const std::string text = edited(c.from, c.to);
        // below applies only with a marker; with none, lineOf gives 0 and the finding carries no
        // line number.
        const int32_t line = lineOf(text, c.marker) + (c.marker[0] != '\0' ? c.below : 0);
        const std::string expected = line > 0 ? "server.conf:" + std::to_string(line) + ": " + c.finding
                                              : "server.conf: " + c.finding;
        // Comparing whole vectors also fails a case that brings a second, unexpected finding.
        EXPECT_EQ(check(text), std::vector<std::string>{expected}) << c.to;
    }
}

// What the server reads although the table does not name it, and sizes past 32 bits.
TEST_F(ConfigCheckTest, EntriesKnownByTheirPlaceOrUseAreNoFindings) {
    // Each edit here must leave the check with no findings at all.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        // 64 bits and the suffixes.
        {"min-free-space(Integer) = \"1053696\"", "min-free-space(Integer) = \"8589934592\""},
        {"min-free-space(Integer) = \"1053696\"", "min-free-space(Integer) = \"4G\""},
        // Any setting below a job: a definition may read it with "getconf".
        {"server.jobs\" {}", "server.jobs\" {\n    Forward() = \"\" {\n        operation(Function) = \"Archiver\" {}\n"
                            "        repetitive(Bool) = \"false\" {}\n        archiver(DirName) = \"/tmp/\" {}\n"
                            "        anything() = \"\" {\n            deeper(String) = \"x\" {}\n        }\n    }\n}"},
        // Values other entries refer to.
        {"root(DirName)", "site() = \"\" {\n    jobs(String) = \"server.jobs\" {}\n}\nroot(DirName)"},
        // The dist files.
        {"jobs(FileName)", "distreplace() = \"\" {\n    agent() = \"\" {\n        Server_Filename(String) = \"a.zip\" {}\n"
                          "        Client_Filename(String) = \"b.zip\" {}\n    }\n}\njobs(FileName)"},
    };
    for (const auto& c : cases) {
        std::string text = edited(c.from, c.to);
        // The site section is only known because another entry refers to it, so the jobs path is
        // rewritten to use ${site.jobs}.
        if (text.find("site()") != std::string::npos) {
            replaceAll(text, "${root}Configuration/server.jobs", "${root}Configuration/${site.jobs}");
        }
        EXPECT_EQ(check(text), std::vector<std::string>{}) << c.to;
    }
    // A key that a job definition reads with "getconf", wherever it lies.
    tree_.write("Configuration/server.jobs", "SendData {\n    getconf datadir \"site.spool\"\n}\n");
    const std::string text = edited("jobs(FileName)", "site() = \"\" {\n    spool(DirName) = \"/tmp/\" {}\n}\njobs(FileName)");
    EXPECT_EQ(check(text), std::vector<std::string>{});
    // Without it, the same entry is unknown.
    tree_.write("Configuration/server.jobs", "SendData {\n}\n");
    // The same text, checked against definitions without the getconf, reports the section as
    // unknown at its line.
    EXPECT_EQ(check(text), std::vector<std::string>{"server.conf:" + std::to_string(lineOf(text, "site()")) +
                                                    ": site: unknown section, which the server does not read"});
}

// A job the scheduler would leave out, or a duration it would read otherwise
// than written, fails the check at the entry's line.
TEST_F(ConfigCheckTest, JobsAreCheckedAsTheSchedulerWouldTakeThem) {
    // Job A's operation "Send" has to resolve, so a definition with one known function is written
    // first.
    tree_.write("Configuration/server.jobs", "Send {\n    deletefiles\n}\n");
    const std::string operation = "        operation(JobDef) = \"Send\" {}\n";
    auto entry = [](const std::string& key, const std::string& type, const std::string& value) {
        return "        " + key + "(" + type + ") = \"" + value + "\" {}\n";
    };
    auto period = [&](const std::string& value) { return operation + entry("period", "TimeSpan", value); };
    const std::string readAs = ". A duration is P with days (D), hours (H), minutes (M) and seconds (S), such as P1DT2H30M";
    struct Case {
        std::string keys;
        // The line holding it; "" for no finding.
        std::string marker;
        std::string finding;
    };
    // The cases show how periods are read. An unknown unit is dropped and the rest kept: "P1.5H"
    // becomes P5H and "P1Y2D" becomes P2D. An M without a T counts minutes, so "P1M" is one minute
    // and allowed. A repeating job needs a period of a minute or more and an operation. With
    // repetitive false, a missing or short period is not a finding.
    const Case cases[] = {
        {period("PT1H"), "", ""},
        {period("P1DT12H"), "", ""},
        {period("P90M"), "", ""},
        {period("P1M"), "", ""},  // one minute, which is enough
        {period("P1W"), "period(", "jobs.A.period: \"P1W\" holds \"1W\", which a duration does not know: the server would read P0" +
                                       readAs + "; a week is P7D"},
        {period("P1Y2D"), "period(", "jobs.A.period: \"P1Y2D\" holds \"1Y\", which a duration does not know: the server would "
                                         "read P2D" + readAs + "; a year is P365D"},
        {period("P1.5H"), "period(", "jobs.A.period: \"P1.5H\" holds \"1.\", which a duration does not know: the server would "
                                         "read P5H" + readAs},
        {period("P1D1D"), "period(", "jobs.A.period: \"P1D1D\" holds \"1D\", which a duration does not know: the server would "
                                         "read P1D" + readAs},
        {period("PT1H") + entry("offset", "TimeSpan", "P1H 5M"), "offset(",
         "jobs.A.offset: \"P1H 5M\" holds \" \", which a duration does not know: the server would read P1H5M" + readAs},
        {period("PT30S"), "period(", "jobs.A.period: \"PT30S\" is under a minute: a job that repeats runs at most once a "
                                         "minute, so the server leaves the job out"},
        {period("P-1D"), "period(", "jobs.A.period: \"P-1D\" is under a minute: a job that repeats runs at most once a "
                                        "minute, so the server leaves the job out"},
        {operation, "A()", "jobs.A: a job that repeats needs a \"period\" of a minute or more (such as PT1H); without "
                           "one the server leaves the job out"},
        {operation + entry("repetitive", "Bool", "false"), "", ""},
        {period("PT30S") + entry("repetitive", "Bool", "false"), "", ""},
        {entry("period", "TimeSpan", "PT1H"), "A()", "jobs.A: has no \"operation\", so the server leaves the job out"},
    };
    for (const Case& c : cases) {
        // Job A goes into the empty jobs block, so every marker in its keys lies on a line of its
        // own.
        const std::string text = edited("server.jobs\" {}", "server.jobs\" {\n    A() = \"\" {\n" + c.keys + "    }\n}");
        const std::vector<std::string> expected =
            c.finding.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"server.conf:" + std::to_string(lineOf(text, c.marker)) + ": " +
                                                         c.finding};
        EXPECT_EQ(check(text), expected) << c.keys;
    }
}

TEST_F(ConfigCheckTest, APeriodOfMinutesWithoutATGetsAHint) {
    tree_.write("Configuration/server.jobs", "Send {\n    deletefiles\n}\n");
    const struct {
        const char* period;
        bool hinted;
    } cases[] = {{"P1M", true}, {"P90M", true}, {"PT1M", false}, {"P1H30M", false}, {"P1D", false}, {"P1W", false}};
    for (const auto& c : cases) {
        const std::string text =
            edited("server.jobs\" {}", std::string("server.jobs\" {\n    A() = \"\" {\n        operation(JobDef) = \"Send\" {}\n"
                                                  "        period(TimeSpan) = \"") + c.period + "\" {}\n    }\n}");
        const std::string path = tree_.write("Configuration/server.conf", text);
        // Hints are kept apart from findings and are taken from hints().
        const std::vector<ConfigCheck::Finding> hints = CheckedConfiguration::read(path, true)->hints();
        if (!c.hinted) {
            EXPECT_TRUE(hints.empty()) << c.period;
            continue;
        }
        ASSERT_EQ(hints.size(), 1u) << c.period;
        EXPECT_EQ(hints[0].line, lineOf(text, "period("));
        EXPECT_EQ(hints[0].text, std::string("jobs.A.period: \"") + c.period +
                                     "\" counts minutes, never months (\"P1M\" is one minute; write PT1M or P1M for "
                                     "minutes, P30D for 30 days)");
    }
}

// Same-case typos, swapped letters, a dropped letter and a case difference are each matched. A
// name with two equally close candidates gets none.
TEST(ConfigCheckNames, OnlyOneCloseNameIsSuggested) {
    const std::vector<std::string> known = {"durability", "min-free-space", "network", "save_incoming", "channels", "channel2"};
    EXPECT_EQ(ConfigCheck::closestName("durabilty", known), "durability");
    EXPECT_EQ(ConfigCheck::closestName("durabiltiy", known), "durability");
    EXPECT_EQ(ConfigCheck::closestName("Network", known), "network");
    EXPECT_EQ(ConfigCheck::closestName("netwrk", known), "network");
    EXPECT_EQ(ConfigCheck::closestName("timeout", known), "");
    // Two as close: neither.
    EXPECT_EQ(ConfigCheck::closestName("channel", known), "");
    // A short name is allowed one letter only.
    EXPECT_EQ(ConfigCheck::closestName("nerk", {"neck", "nark"}), "");
    EXPECT_EQ(ConfigCheck::closestName("jbos", {"jobs"}), "jobs");
}

// A quote left open in the middle runs on to the next quote: both ends are told.
TEST_F(ConfigCheckTest, AQuoteLeftOpenInTheMiddleIsToldWhereItOpens) {
    std::string text = shipped_;
    const std::string from = "time(String) = \"local\" {}";
    text.replace(text.find(from), from.size(), "time(String) = \"local {}");
    const int32_t opened = lineOf(text, "time(String)");
    // The quote left open on the time line closes at the next quote, on the line after. Two
    // findings result: the opening line is asked about, and the next line reports the token "line"
    // where a '{' was expected.
    EXPECT_EQ(check(text),
              (std::vector<std::string>{
                  "server.conf:" + std::to_string(opened) + ": the quote opened here runs on to line " +
                      std::to_string(opened + 1) + ": is it closed where it should be?",
                  "server.conf:" + std::to_string(opened + 1) +
                      ": expected '{' after the value of \"time\", found \"line\""}));
}

TEST_F(ConfigCheckTest, TheJobDefinitionsAreCheckedWhereTheyLie) {
    // An unknown function in the job definitions: their file and line.
    tree_.write("Configuration/server.jobs", "# jobs\nSendData {\nsendfile \"x\"\n}\n");
    // Findings in the job definitions name server.jobs and its own line, not server.conf.
    EXPECT_EQ(check(shipped_), (std::vector<std::string>{"server.jobs:3: unknown function \"sendfile\"; it is skipped"}));

    // A job whose definition is not there.
    tree_.write("Configuration/server.jobs", "SendData {\n}\n");
    const std::string jobs = "server.jobs\" {\n    Upload() = \"\" {\n        operation(JobDef) = \"Send\" {}\n"
                             "        period(TimeSpan) = \"PT1H\" {}\n    }\n}";
    std::string text = shipped_;
    text.replace(text.find("server.jobs\" {}"), std::string("server.jobs\" {}").size(), jobs);
    // The message names the definitions file with its full path, as it is not a file name of the
    // finding.
    EXPECT_EQ(check(text), std::vector<std::string>{"server.conf:" + std::to_string(lineOf(text, "operation(JobDef)")) +
                                                    ": jobs.Upload.operation: no job definition \"Send\" in " +
                                                    tree_.file("Configuration/server.jobs")});

    // A file that cannot be read.
    std::filesystem::remove(tree_.file("Configuration/server.jobs"));
    // With the definitions file gone, the finding names it without a line.
    EXPECT_EQ(check(shipped_), std::vector<std::string>{"server.jobs: cannot be read: File does not exist."});
}

TEST_F(ConfigCheckTest, AnUnreadableFileIsOneFindingWithoutALine) {
    const std::string missing = tree_.file("Configuration/other.conf");
    const std::vector<ConfigCheck::Finding> findings = findingsOf(missing);
    ASSERT_EQ(findings.size(), 1u);
    // findingsOf is called directly here, so the file name keeps its full path.
    EXPECT_EQ(findings[0].toString(), missing + ": cannot be read: File does not exist.");
}

// A server that takes TLS only, and the files of its TLS port, which are
// looked at as the start reads them.
TEST_F(ConfigCheckTest, ATlsPortIsCheckedWithItsFiles) {
    const TempDir keys;
    const UlmaroTest::TestCertificates certificates(keys.path());
    const auto tlsOnly = [&](const std::string& certificate, const std::string& key) {
        return edited("server-port(NetworkPort) = \"47070\" {}",
                      "server-port(NetworkPort) = \"0\" {}\ntls() = \"\" {\n port(NetworkPort) = \"47443\" {}\n"
                      " certificate(FileName) = \"" + certificate + "\" {}\n key(FileName) = \"" + key +
                          "\" {}\n client-ca(FileName) = \"" + certificates.ca() + "\" {}\n}");
    };
    // The matching server certificate and key, with a CA, give no findings although the plain port
    // is 0.
    EXPECT_EQ(check(tlsOnly(certificates.server().certificate, certificates.server().key)), std::vector<std::string>{});
    const std::string mismatched = tlsOnly(certificates.server().certificate, certificates.client().key);
    const std::vector<std::string> findings = check(mismatched);
    ASSERT_EQ(findings.size(), 1u);
    // rfind at position 0 tests that the finding starts with this prefix; the rest of the message
    // is not pinned.
    EXPECT_EQ(findings[0].rfind("server.conf:" + std::to_string(lineOf(mismatched, "certificate(")) +
                                    ": protocol.network.tls.certificate: cannot be used: ",
                                0),
              0u)
        << findings[0];
}

// A directory the start-up could not make is a finding when files are looked at.
TEST_F(ConfigCheckTest, ADirectoryThatIsAFileIsFoundWhenFilesAreLookedAt) {
    // A file where the incoming directory should be, and a file named as the parent of the dist
    // directory.
    tree_.write("data/incoming", "a file");
    tree_.write("data/blocker", "a file");
    std::string text = shipped_;
    const std::string dist = "dist(DirName) = \"${root}data/dist/\"";
    text.replace(text.find(dist), dist.size(), "dist(DirName) = \"${root}data/blocker/dist/\"");
    // Both directory findings come in file order, incoming before dist.
    EXPECT_EQ(check(text),
              (std::vector<std::string>{
                  "server.conf:" + std::to_string(lineOf(text, "incoming(")) + ": Ulmaro.directories.incoming: \"" +
                      tree_.file("data/incoming") + "\" is a file, not a directory",
                  "server.conf:" + std::to_string(lineOf(text, "dist(")) + ": Ulmaro.directories.dist: \"" +
                      tree_.file("data/blocker/dist") + "\" cannot be made: \"" + tree_.file("data/blocker") +
                      "\" is a file"}));
}

}  // namespace
