/*
 * Checks buildCommandLine, which joins a program path and an argument string into one line. It
 * also checks splitCommandLine, which cuts a line into words using the quote and backslash rules
 * of Windows programs, except that the program name takes no escapes. The last test checks that
 * splitting a built line gives back the path and each argument.
 */
#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Ulmaro::buildCommandLine;
using Ulmaro::splitCommandLine;
using Strings = std::vector<std::string>;

TEST(CommandLineTest, BuildsThePathAndArguments) {
    struct Case {
        const char* path;
        const char* arguments;
        const char* expected;
    };
    // The path gets quotes only when it holds a space and is not quoted yet. The arguments follow
    // after one space exactly as given, so " -c" yields two spaces, while empty arguments add
    // nothing.
    const Case cases[] = {
        {"C:\\Program Files\\x.exe", "-c y", "\"C:\\Program Files\\x.exe\" -c y"},
        {"\"C:\\Program Files\\x.exe\"", "-c y", "\"C:\\Program Files\\x.exe\" -c y"},
        {"/opt/bin/tool", "", "/opt/bin/tool"},
        {"/opt/my bin/tool", "", "\"/opt/my bin/tool\""},
        {"/opt/bin/tool", " -c \"a b\"", "/opt/bin/tool  -c \"a b\""},
    };
    for (const Case& c : cases) EXPECT_EQ(buildCommandLine(c.path, c.arguments), c.expected) << c.path;
}

TEST(CommandLineTest, SplitsAsWindowsProgramsReadTheirArguments) {
    struct Case {
        const char* line;
        Strings expected;
    };
    // Backslashes matter only before a quote. 2n backslashes and a quote give n backslashes and
    // then open or close quoting. 2n+1 backslashes and a quote give n backslashes and a literal
    // quote, so three backslashes and a quote give one backslash and a quote. A doubled quote
    // inside quotes is one literal quote, and an unclosed quote runs to the end of the line.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"\"C:\\Program Files\\x.exe\" -c y", {"C:\\Program Files\\x.exe", "-c", "y"}},
        {"prog  a\t\tb ", {"prog", "a", "b"}},
        {"prog -c \"C:\\conf dir\\x.conf\"", {"prog", "-c", "C:\\conf dir\\x.conf"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"prog a\\\"b", {"prog", "a\"b"}},
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog \"a \"\"b\"\" c\"", {"prog", "a \"b\" c"}},
        {"prog \"unclosed rest", {"prog", "unclosed rest"}},
        // The program name knows no escapes.
        {"C:\\dir\\\"x y\" z", {"C:\\dir\\\"x", "y z"}},
        // What a shell would read is just text here.
        {"/bin/echo a; rm -rf / $(x) `y` | z", {"/bin/echo", "a;", "rm", "-rf", "/", "$(x)", "`y`", "|", "z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.expected) << c.line;
}

TEST(CommandLineTest, SplittingGivesBackWhatWasBuilt) {
    const std::string line = buildCommandLine("/opt/my bin/tool", "-c \"/etc/my conf/x.conf\" -v");
    EXPECT_EQ(splitCommandLine(line), (Strings{"/opt/my bin/tool", "-c", "/etc/my conf/x.conf", "-v"}));
}

}  // namespace
