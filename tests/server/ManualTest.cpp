/*
 * Checks the built manual pages by rendering them with man. Each page must render with no warning
 * and an exit code of 0, hold the NAME, SYNOPSIS, DESCRIPTION and SEE ALSO headings, and have a
 * .gz copy beside it. The configuration page must name every key of ConfigKeyTable, and the
 * program page must give the same exit codes as the usage text. The fixture skips each test where
 * the first page is absent or man cannot be found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/ProgramRun.h"
#include "server/ConfigKeyTable.h"
#include "server/ProgramOptions.h"

namespace {

const char* const kPages[] = {"ulmaro_server.8", "ulmaro-server.conf.5", "ulmaro-jobs.5"};

std::string pagePath(const std::string& page) { return std::string(ULMARO_MAN_DIR) + "/" + page; }

// What man prints of the page (text) or says about it (its warnings), on a
// line wide enough that no key is broken.
std::string man(const std::string& page, bool warnings, int32_t& exitCode) {
    // Order matters: "2>&1" first points stderr at the captured pipe, then stdout goes to
    // /dev/null, so only the warnings are kept; swapped, both would be thrown away.
    const std::string redirect = warnings ? "2>&1 >/dev/null" : "2>/dev/null";
    std::string output;
    exitCode = -1;
    // The page's path is passed as the script's $0 rather than pasted into the command, so it
    // needs no quoting of its own.
    const int error = Ulmaro::Platform::runProgram(
        {"/bin/sh", "-c", "MANWIDTH=200 man --warnings -E UTF-8 -l \"$0\" " + redirect, pagePath(page)}, exitCode,
        &output);
    EXPECT_EQ(error, 0) << page;
    return output;
}

bool canRender() {
    int32_t exitCode = -1;
    return Ulmaro::Platform::runProgram({"/bin/sh", "-c", "command -v man >/dev/null"}, exitCode) == 0 &&
           exitCode == 0;
}

// The pages as man shows them: skipped where they could not be built or shown.
class ManualTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(pagePath(kPages[0]))) GTEST_SKIP() << "the pages were not built: scdoc is missing";
        if (!canRender()) GTEST_SKIP() << "man is missing";
    }
};

}  // namespace

TEST_F(ManualTest, EachPageRendersWithoutAWarning) {
    for (const char* page : kPages) {
        int32_t exitCode = -1;
        // With warnings on, only stderr is captured, so an empty text means man said nothing about
        // the page.
        EXPECT_EQ(man(page, true, exitCode), "") << page;
        EXPECT_EQ(exitCode, 0) << page;
        const std::string text = man(page, false, exitCode);
        for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"}) {
            // A heading counts only as a whole line, with a newline on each side, so the same word
            // inside running text does not satisfy it.
            EXPECT_NE(text.find("\n" + std::string(heading) + "\n"), std::string::npos) << page << ": " << heading;
        }
        EXPECT_TRUE(std::filesystem::exists(pagePath(page) + ".gz")) << page;
    }
}

TEST_F(ManualTest, TheConfigurationPageListsEveryKeyOfTheCheck) {
    int32_t exitCode = -1;
    const std::string text = man(kPages[1], false, exitCode);
    ASSERT_EQ(exitCode, 0);
    ASSERT_FALSE(Ulmaro::ConfigKeyTable::rows().empty());
    for (const Ulmaro::ConfigKeyTable::Row& row : Ulmaro::ConfigKeyTable::rows()) {
        // A "*" is shown as the word NAME.
        std::string shown = row.key;
        // The search restarts at the replaced spot, which holds "NAME" and so no "*": "a.*.b"
        // becomes "a.NAME.b".
        for (size_t at = shown.find('*'); at != std::string::npos; at = shown.find('*', at)) shown.replace(at, 1, "NAME");
        EXPECT_NE(text.find("\n       " + shown + " ("), std::string::npos) << row.key;
    }
    EXPECT_EQ(text.find("@CONFIG_KEYS@"), std::string::npos);
}

// The program's page and its --help give the same exit codes.
TEST_F(ManualTest, TheProgramPageListsTheExitCodesOfTheUsage) {
    int32_t exitCode = -1;
    const std::string text = man(kPages[0], false, exitCode);
    ASSERT_EQ(exitCode, 0);
    const size_t from = text.find("\nEXIT STATUS\n");
    ASSERT_NE(from, std::string::npos) << text;
    // find returns npos when no SIGNALS heading follows, and min clamps that to the end of the
    // text.
    const size_t to = std::min(text.find("\nSIGNALS\n", from), text.size());
    // The number that begins an indented line, when the line is a number, or
    // when a text follows it after two spaces.
    const auto codesIn = [](const std::string& section, bool alone) {
        std::set<int> codes;
        std::istringstream in(section);
        for (std::string row; std::getline(in, row);) {
            const size_t digits = row.find_first_not_of(' ');
            // Lines that start at column 0 are skipped, as are blank lines and lines whose first
            // character is not a digit.
            if (digits == 0 || digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(row[digits]))) continue;
            size_t end = digits;
            while (end < row.size() && std::isdigit(static_cast<unsigned char>(row[end]))) ++end;
            const std::string rest = row.substr(end);
            // Example: "       78" counts when alone is true, and "  78  bad configuration" counts
            // when it is false; "  78 x" counts in neither.
            if (alone ? rest.find_first_not_of(' ') == std::string::npos : rest.rfind("  ", 0) == 0) {
                codes.insert(std::stoi(row.substr(digits, end - digits)));
            }
        }
        return codes;
    };
    const std::set<int> documented = codesIn(text.substr(from, to - from), true);
    const std::string usage = Ulmaro::ProgramOptions::usage("ulmaro_server");
    const std::set<int> told = codesIn(usage.substr(usage.find("Exit codes:")), false);
    EXPECT_FALSE(told.empty()) << usage;
    EXPECT_EQ(documented, told) << text.substr(from, to - from);
}
