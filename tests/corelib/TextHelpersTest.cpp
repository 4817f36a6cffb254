/*
 * Checks the text helpers through their results on chosen inputs: splitting, taking tokens,
 * reversal, case-blind comparison, number and bool conversion both ways, escaping with its round
 * trip, and hex output. The expectations pin edge cases such as wrapping, clamping, empty input
 * and trailing delimiters, so a changed result here means a changed contract for callers.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corelib/TextHelpers.h"

using namespace UlmaroCorelib;

TEST(CoreTextHelpers, SplitTextKeepsOrDropsEmptyPiecesAndHonoursTheLimit) {
    // A limit of 0 means no limit, and keeping empty pieces yields the empty field between the two
    // commas.
    EXPECT_EQ(splitText("a,,b", ',', 0, false), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitText("a,,b", ',', 0, true), (std::vector<std::string>{"a", "b"}));
    // A trailing delimiter adds no empty last piece even when empty pieces are kept, and empty
    // input gives no pieces at all.
    EXPECT_EQ(splitText("a,b,", ',', 0, false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitText("", ',', 0, false), std::vector<std::string>{});
    // With a limit of 2 the split stops after the first piece, and the rest, delimiters included,
    // becomes the last piece.
    EXPECT_EQ(splitText("a,b,c", ',', 2, false), (std::vector<std::string>{"a", "b,c"}));
    EXPECT_EQ(splitText("a,b,c", ',', 0xFFFFFFFFu, false), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CoreTextHelpers, TokensAndReversal) {
    std::string text = "a\\b\\c.txt";
    // takeLastToken returns what follows the last delimiter and cuts it, with that delimiter, off
    // the text; takeToken does the same from the front.
    EXPECT_EQ(takeLastToken(text, '\\'), "c.txt");
    EXPECT_EQ(text, "a\\b");
    EXPECT_EQ(takeToken(text, '\\'), "a");
    EXPECT_EQ(text, "b");
    // With no delimiter left, the whole remainder is the token and the text becomes empty.
    EXPECT_EQ(takeToken(text, '\\'), "b");
    EXPECT_EQ(text, "");

    std::string word = "abcdef";
    // The range from index 2 is cut at the end of the text, so "cdef" is reversed to "fedc".
    reverseText(word, 2, 100);
    EXPECT_EQ(word, "abfedc");
    EXPECT_EQ(compareIgnoringCase("ABC", "abc"), 0);
    EXPECT_LT(compareIgnoringCase("abc", "ABD"), 0);
}

TEST(CoreTextHelpers, NumbersToText) {
    // Only the low 16 bits count, read as signed: 0xFFFF is -1, and 70000 - 65536 = 4464.
    EXPECT_EQ(int16ToText(0xFFFF), "-1");
    EXPECT_EQ(int16ToText(70000), "4464");
    EXPECT_EQ(int64ToText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(uint64ToText(0), "0");
    EXPECT_EQ(uint64ToText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(uint32ToText(4294967295u), "4294967295");
    EXPECT_EQ(boolToText(true), "1");
}

TEST(CoreTextHelpers, DoubleToText) {
    // Whole numbers print without a fraction up to at least 1e15, while 1e20 and 1e-16 switch to
    // exponent form with fifteen fractional digits.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {2.5, "2.5"},
        {100.0, "100"},
        {-2.25, "-2.25"},
        {1e15, "1000000000000000"},
        {1e20, "1.000000000000000e+20"},
        {1e-16, "1.000000000000000e-16"},
        {-1e20, "-1.000000000000000e+20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doubleToText(c.value), c.text) << c.value;
    }
    EXPECT_EQ(textToDouble(doubleToText(0.5)), 0.5);
}

TEST(CoreTextHelpers, TextToNumbers) {
    // Parsing stops at the first non-digit, while a leading plus sign or empty text gives 0.
    EXPECT_EQ(textToInt64("-12x"), -12);
    EXPECT_EQ(textToInt64("+12"), 0);
    EXPECT_EQ(textToInt64(""), 0);
    // Wraps around without undefined behaviour.
    EXPECT_EQ(textToInt64("9223372036854775808"), std::numeric_limits<int64_t>::min());
    // Overflow wraps modulo 2^64: 10^23 - 1 minus 5421 × 2^64 leaves 200376420520689663.
    EXPECT_EQ(textToInt64("99999999999999999999999"), 200376420520689663LL);
    EXPECT_EQ(textToUInt64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    // 2^64 wraps to 0, and a leading space is not skipped here, unlike in textToInt32.
    EXPECT_EQ(textToUInt64("18446744073709551616"), 0u);
    EXPECT_EQ(textToUInt64(" 5"), 0u);

    // The 32-bit parser skips leading spaces and clamps out-of-range values to the int32 limits
    // instead of wrapping.
    EXPECT_EQ(textToInt32("  -42abc"), -42);
    EXPECT_EQ(textToInt32("99999999999"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(textToInt32("-99999999999"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(textToInt32("x1"), 0);
    EXPECT_EQ(textToUInt32("4294967295"), 4294967295u);
    // Unsigned 32-bit overflow clamps to 4294967295, and "-1" gives that same maximum.
    EXPECT_EQ(textToUInt32("4294967296"), 4294967295u);
    EXPECT_EQ(textToUInt32("-1"), 4294967295u);

    EXPECT_FALSE(textToBool("0"));
    // "00" is true, so the value is not read as a number; "0" and the empty text are false.
    EXPECT_TRUE(textToBool("00"));
    EXPECT_FALSE(textToBool(""));
    // Out-of-range input saturates to DBL_MAX, and unparsable text gives 0.0.
    EXPECT_EQ(textToDouble("1e999"), DBL_MAX);
    EXPECT_EQ(textToDouble("abc"), 0.0);
}

TEST(CoreTextHelpers, EscapeThenUnescapeGivesAnyTextBack) {
    const std::string texts[] = {"", "plain", "a\nb\\c", "\\", "\\n", "\n\n", "end\\", "\\\\n\n\\"};
    for (const std::string& text : texts) {
        // Each newline becomes the escape sign plus 'n', and the escape sign itself must be
        // escaped too for the round trip; texts made of or ending in backslashes test that.
        const std::string escaped = escapeChar(text, '\n', 'n', '\\');
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
        EXPECT_EQ(unescapeChar(escaped, 'n', '\n', '\\'), text);
        std::string inPlace = text;
        escapeCharInPlace(inPlace, '\n', 'n', '\\');
        unescapeCharInPlace(inPlace, 'n', '\n', '\\');
        EXPECT_EQ(inPlace, text);
    }
    const std::u16string wide = u"\u00e9\n\\x";
    // The wide variants work on UTF-16 units, and the non-ASCII character passes through
    // untouched.
    EXPECT_EQ(unescapeCharWide(escapeCharWide(wide, u'\n', u'n', u'\\'), u'n', u'\n', u'\\'), wide);
}

TEST(CoreTextHelpers, UnescapeKeepsUnknownAndTrailingEscapes) {
    // A lone trailing escape sign and an escape with an unknown letter are both left as they are.
    EXPECT_EQ(unescapeChar("a\\", 'n', '\n', '\\'), "a\\");
    EXPECT_EQ(unescapeChar("a\\tb", 'n', '\n', '\\'), "a\\tb");
    // Replacement letters pair with the characters by position: ';' becomes "\s", '=' has no
    // letter and stays, and the trailing backslash is doubled.
    EXPECT_EQ(escapeChars("a;b=c\\", ";=", "s", '\\'), "a\\sb=c\\\\");
}

TEST(CoreTextHelpers, BytesToHex) {
    // The explicit length 3 keeps the leading zero byte; digits come out upper case, two per byte.
    EXPECT_EQ(bytesToHex(std::string("\x00\xAB\xFF", 3)), "00ABFF");
    EXPECT_EQ(bytesToHex(""), "");
}
