/*
 * Checks Utf8Text: text that is strict UTF-8 without a NUL passes through unchanged. In any other
 * text each offending byte and each backslash becomes an upper-case \xHH escape. So "a\\\xff"
 * gives "a\x5C\xFF", while the valid "a\\b" keeps its backslash and bytes of well-formed sequences
 * stay as they are.
 */
#include "common/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Ulmaro::Utf8Text;

TEST(Utf8TextTest, OnlyStrictUtf8WithoutANulIsKeptAsItIs) {
    struct Case {
        std::string text;
        bool valid;
        std::string escaped;
    };
    const Case cases[] = {
        {"", true, ""},
        {"pc01", true, "pc01"},
        {"h\xc3\xb4te", true, "h\xc3\xb4te"},
        {"\xe2\x82\xac", true, "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        // A backslash is escaped only in a text that needs escaping at all.
        {"a\\b", true, "a\\b"},
        {std::string("a\0b", 3), true, "a\\x00b"},
        {"PC\xe9", false, "PC\\xE9"},
        {"a\\\xff", false, "a\\x5C\\xFF"},
        {"\xc3(", false, "\\xC3("},
        {"\xc0\xaf", false, "\\xC0\\xAF"},
        {"\xe0\x80\xaf", false, "\\xE0\\x80\\xAF"},
        {"\xed\xa0\x80", false, "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
        {"\xf0\x8f\xbf\xbf", false, "\\xF0\\x8F\\xBF\\xBF"},
        {"\xe2\x82", false, "\\xE2\\x82"},
        {"\x80x\xc3\xa9", false, "\\x80x\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8Text::isValid(c.text), c.valid) << c.escaped;
        const std::string escaped = Utf8Text::escaped(c.text);
        EXPECT_EQ(escaped, c.escaped);
        // For every case the escaped text passes isValid, and escaping it again leaves it
        // unchanged.
        EXPECT_TRUE(Utf8Text::isValid(escaped)) << c.escaped;
        EXPECT_EQ(Utf8Text::escaped(escaped), escaped);
    }
}

}  // namespace
