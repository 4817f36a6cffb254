/*
 * Checks the host readers. readOsRelease parses an os-release file into a name-to-value map: it
 * skips comments, blank lines, lines without '=' and lines with an empty name, strips single or
 * double quotes, undoes backslash escapes and drops a trailing CR. It returns false for a missing
 * file. readHostName and readMachineName describe the running machine.
 */
#include "platform/HostInfo.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using namespace Ulmaro::Platform;
using UlmaroTest::TempDir;

TEST(HostInfoTest, ReadsOsRelease) {
    TempDir dir;
    // Mixes quoted, single-quoted and escaped values with comments, a CRLF line, a blank line, a
    // line without '=', an empty name and an empty value at the end of the file.
    const std::string path = dir.write("os-release",
                                       "# comment\n"
                                       "NAME=\"Ubuntu\"\n"
                                       "VERSION_ID='22.04'\n"
                                       "PRETTY_NAME=\"Ubuntu \\\"22.04.3\\\" LTS\"\r\n"
                                       "ID=ubuntu\n"
                                       "\n"
                                       "no assignment\n"
                                       "=empty name\n"
                                       "EMPTY=");
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(readOsRelease(path, fields));
    // The CR is gone, the escaped quotes inside PRETTY_NAME become plain quotes, and EMPTY stays
    // with an empty value.
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"NAME", "Ubuntu"},
                                                          {"VERSION_ID", "22.04"},
                                                          {"PRETTY_NAME", "Ubuntu \"22.04.3\" LTS"},
                                                          {"ID", "ubuntu"},
                                                          {"EMPTY", ""}}));
    EXPECT_FALSE(readOsRelease(dir.file("missing"), fields));
}

TEST(HostInfoTest, ReadsTheMachine) {
    std::string host;
    EXPECT_TRUE(readHostName(host));
    EXPECT_FALSE(host.empty());
    MachineName machine;
    ASSERT_TRUE(readMachineName(machine));
    // Assumes the tests run on Linux.
    EXPECT_EQ(machine.system, "Linux");
    EXPECT_FALSE(machine.machine.empty());
}

}  // namespace
