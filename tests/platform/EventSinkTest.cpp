/*
 * Checks that oneLine makes a report into one syslog line: each line break, tab or NUL inside
 * becomes one space, and control bytes and blanks at either end are dropped, while inner runs of
 * spaces stay as they are.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/EventSink.h"

using Ulmaro::Platform::oneLine;

TEST(EventSinkTest, SyslogGetsOneLinePerReport) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"Stage 1 is completed.\r\n", "Stage 1 is completed."},
        {"Got client info:\n\"os=Linux\narch=x86\"", "Got client info: \"os=Linux arch=x86\""},
        {"tab\there", "tab here"},
        {std::string("nul\0cut", 7), "nul cut"},
        {"\x1b[31mred", "[31mred"},
        {"\r\n\r\n", ""},
        {"", ""},
        {"  kept  inside  ", "kept  inside"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(oneLine(text), line) << text;
}
