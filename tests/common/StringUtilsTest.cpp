/*
 * Checks the free string helpers of the Ulmaro namespace, which cover trimming, case and quote
 * handling, replacing, padding, prefix tests, splitting, number formatting, wildcard matching,
 * environment lookup and number parsing. Most tests are tables of input and expected result, and
 * each failure prints its input. The helpers that edit a string in place return how many
 * characters they removed or how many replacements they made, as the expected counts show.
 * Splitting clears the output vector first, and parsers that fail leave their output untouched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "common/StringUtils.h"

using namespace Ulmaro;

using Parts = std::vector<std::string>;

// trim drops control and space characters at both ends, here a backspace, a tab, a space, CR and
// LF. trimRight returns the number removed, 2 for "x  ". stripLineEnd removes every trailing CR
// and LF, 3 in "line\r\n\n". toLower changes only the letters A to Z and leaves the last byte as
// it is.
TEST(StringUtilsTest, TrimAndLineEnds) {
    std::string s = "\b\t a b \r\n";
    trim(s);
    EXPECT_EQ(s, "a b");
    s = " \t\n ";
    trim(s);
    EXPECT_EQ(s, "");
    s = "x  ";
    EXPECT_EQ(trimRight(s), 2u);
    EXPECT_EQ(s, "x");
    s = "line\r\n\n";
    EXPECT_EQ(stripLineEnd(s), 3u);
    EXPECT_EQ(s, "line");
    s = "AbC-Z\xC4";
    toLower(s);
    EXPECT_EQ(s, "abc-z\xC4");
}

// Only a matching pair of single or double quotes is stripped, and mismatched quotes stay. A lone
// double quote yields empty text.
TEST(StringUtilsTest, Quotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"quoted\"", "quoted"}, {"'single'", "single"}, {"\"mixed'", "\"mixed'"},
        {"\"", ""},               {"", ""},               {"plain", "plain"},
        {"''", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stripQuotesCopy(in), out) << in;
}

TEST(StringUtilsTest, ReplacePadAndCount) {
    std::string s = "aXbXc";
    EXPECT_EQ(replaceAll(s, "X", "XX"), 2u);  // the replacement is not searched again
    EXPECT_EQ(s, "aXXbXXc");
    // An empty search text makes no replacement and returns 0.
    EXPECT_EQ(replaceAll(s, "", "y"), 0u);
    s = "a-b-";
    removeChar(s, '-');
    EXPECT_EQ(s, "ab");
    s = "7";
    padLeft(s, 3, '0');
    EXPECT_EQ(s, "007");
    padRight(s, 5, '.');
    EXPECT_EQ(s, "007..");
    // padLeft never shortens: with a width of 2 the five-character text stays whole.
    padLeft(s, 2, '0');
    EXPECT_EQ(s, "007..");
    // startsWith tests the prefix at the given offset, e.g. "TR" at offset 3 of "FL_TR_BEG_REQ".
    // An empty prefix matches even at the end of the text, and an offset past the end fails.
    EXPECT_TRUE(startsWith("FL_TR_BEG_REQ", "TR", 3));
    EXPECT_TRUE(startsWith("abc", "", 3));
    EXPECT_FALSE(startsWith("abc", "bcd", 1));
    EXPECT_FALSE(startsWith("abc", "a", 4));
    // countChar counts from the start offset and stops at the text's end: "banana" from offset 2
    // is "nana", which holds two a's. A start past the end gives 0.
    EXPECT_EQ(countChar('a', "banana", 2, 100), 2u);
    EXPECT_EQ(countChar('a', "banana", 9, 1), 0u);
}

// splitFirst returns the text before the first separator and leaves the rest in its argument. With
// no separator it returns the whole text and empties the argument. An empty separator string
// returns empty text and leaves the argument alone.
TEST(StringUtilsTest, SplitFirst) {
    std::string text = "key=value=x";
    EXPECT_EQ(splitFirst(text, '='), "key");
    EXPECT_EQ(text, "value=x");
    text = "whole";
    EXPECT_EQ(splitFirst(text, '='), "whole");
    EXPECT_EQ(text, "");
    text = "a::b::c";
    EXPECT_EQ(splitFirstString(text, "::"), "a");
    EXPECT_EQ(text, "b::c");
    text = "abc";
    EXPECT_EQ(splitFirstString(text, ""), "");
    EXPECT_EQ(text, "abc");
}

// The stale entry shows that split clears its output first. Without skipEmpty the leading and
// inner empty parts are kept but the trailing one is dropped: ",a,,b," gives "", a, "", b. A limit
// of 2 leaves the rest unsplit in the last part, and a limit of 1 or 0 means no split. Empty text
// gives no parts.
TEST(StringUtilsTest, SplitTable) {
    struct Case {
        const char* text;
        int32_t maximum;
        bool skipEmpty;
        Parts parts;
    };
    const Case cases[] = {
        {",a,,b,", kNoSplitLimit, false, {"", "a", "", "b"}},
        {",a,,b,", kNoSplitLimit, true, {"a", "b"}},
        {"a,b,c", 2, false, {"a", "b,c"}},
        {"a,b,c", 1, false, {"a,b,c"}},
        {"a,b,c", 0, false, {"a,b,c"}},
        {"", kNoSplitLimit, false, {}},
        {"abc", kNoSplitLimit, false, {"abc"}},
        {",,", kNoSplitLimit, true, {}},
    };
    for (const auto& c : cases) {
        Parts parts{"stale"};
        split(c.text, ',', parts, c.maximum, c.skipEmpty);
        EXPECT_EQ(parts, c.parts) << c.text << " max " << c.maximum;
    }
}

// Unlike split, splitString keeps the trailing empty part, so ",a,,b," gives five parts. An empty
// separator leaves the text whole.
TEST(StringUtilsTest, SplitStringTable) {
    struct Case {
        const char* text;
        const char* separator;
        int32_t maximum;
        Parts parts;
    };
    const Case cases[] = {
        {",a,,b,", ",", kNoSplitLimit, {"", "a", "", "b", ""}},
        {"a--b--c", "--", 2, {"a", "b--c"}},
        {"a--b", "--", 0, {"a--b"}},
        {"", ",", kNoSplitLimit, {}},
        {"abc", "", kNoSplitLimit, {"abc"}},
    };
    for (const auto& c : cases) {
        Parts parts;
        splitString(c.text, c.separator, parts, c.maximum);
        EXPECT_EQ(parts, c.parts) << c.text;
    }
}

// The integer helpers are checked at the extremes of their types. doubleToString drops trailing
// zeros and a bare point, gives 13 decimals for 1/3, and cuts a long result without rounding. An
// integer part longer than the cut, as for 1e20, is still printed whole.
TEST(StringUtilsTest, NumbersToText) {
    EXPECT_EQ(longToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(unsignedToString(4294967295u), "4294967295");
    EXPECT_EQ(uint64ToString(0), "0");
    EXPECT_EQ(uint64ToString(18446744073709551615ull), "18446744073709551615");
    const std::pair<double, const char*> doubles[] = {
        {0.5, "0.5"},
        {100.0, "100"},
        {-0.25, "-0.25"},
        {2.5, "2.5"},
        {0.0, "0"},
        {1.0 / 3.0, "0.3333333333333"},
        {123456.0000001, "123456.0000001"},
        {1234567890.123456, "1234567890.123456"},
        {12345678901234.56789, "12345678901234.5683"},  // cut, not rounded, at 19 characters
        {123456789012345678.0, "123456789012345680"},
        {1e20, "100000000000000000000"},  // the integer part is never cut
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(doubleToString(value), text) << value;
}

// "*" matches any text, even empty, and "?" matches exactly one character. An empty pattern
// matches nothing, not even empty text, and "**" fails on empty text. Matching is case-sensitive;
// the NoCase variant below ignores case.
TEST(StringUtilsTest, WildcardTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"*", "", true},
        {"**", "", false},
        {"?", "a", true},
        {"?", "ab", false},
        {"?", "", false},
        {"", "", false},
        {"", "a", false},
        {"?*", "x", true},
        {"?*", "", false},
        {"*.gz", "data.in.gz", true},
        {"*.tar.gz", "a.tar.b.tar.gz", true},
        {"*.tar.gz", "a.tar.gz.x", false},
        {"a*?", "a", true},  // a question mark after a star is dropped
        {"a*?", "abc", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"host*", "HOST1", false},
        {"*b*b*", "abcb", true},
        {"*b*b*", "abc", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    }
    EXPECT_TRUE(wildcardMatchNoCase("host*", "HOST1"));
    EXPECT_TRUE(wildcardMatchNoCase("*.MESS", "core.mess"));
}

TEST(StringUtilsTest, WildcardMatchIsNotExponential) {
    // Backtracking over every star would not end in a lifetime; a linear match
    // ends at once. The bound only keeps a broken match from hanging the test,
    // and is generous for a loaded machine.
    auto answer = std::make_shared<std::promise<bool>>();
    // The promise lives in a shared_ptr so that the detached thread, if it is still running after
    // a failed wait, writes into live storage. The pattern ends in b, so 5000 a's never match.
    std::future<bool> matched = answer->get_future();
    std::thread([answer] {
        answer->set_value(wildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
    }).detach();
    ASSERT_EQ(matched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(matched.get());
}

// An empty value counts as set, and an unset name leaves the output untouched. A name that differs
// only in case is found when no exact match exists, but an exact match wins once it is set.
TEST(StringUtilsTest, GetEnv) {
    std::string value = "untouched";
    ::setenv("ULMARO_TEST_EMPTY", "", 1);
    EXPECT_TRUE(getEnv("ULMARO_TEST_EMPTY", value));
    EXPECT_EQ(value, "");
    value = "untouched";
    EXPECT_FALSE(getEnv("ULMARO_TEST_NOT_SET_AT_ALL", value));
    EXPECT_EQ(value, "untouched");
    ::setenv("Ulmaro_Test_Mixed", "m", 1);
    EXPECT_TRUE(getEnv("ULMARO_TEST_MIXED", value));
    EXPECT_EQ(value, "m");
    ::setenv("ULMARO_TEST_MIXED", "exact", 1);
    EXPECT_TRUE(getEnv("ULMARO_TEST_MIXED", value));
    EXPECT_EQ(value, "exact");
    ::unsetenv("ULMARO_TEST_EMPTY");
    ::unsetenv("Ulmaro_Test_Mixed");
    ::unsetenv("ULMARO_TEST_MIXED");
}

// decimalToInt32 skips leading spaces and takes a sign only right before the digits. It stops at
// the first non-digit and clamps to the int32 range, so 2147483648 reads as 2147483647. Text
// without digits reads 0.
TEST(StringUtilsTest, DecimalReadingSaturates) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},       {"abc", 0},    {"42", 42},   {"  -17x", -17},          {"+8", 8},
        {"07", 7},     {"- 5", 0},    {"2147483647", 2147483647},             {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},           {"-99999999999999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(decimalToInt32(c.text), c.value) << c.text;
}

// A number may carry one K, M or G suffix in either case, multiplying by 2 to the 10th, 20th or
// 30th power. Spaces may surround the whole text, but not sit between number and suffix. Anything
// beyond 64 bits is rejected, e.g. 17179869184G is 2 to the 64th. A failed parse keeps the old
// output, 7 here.
TEST(StringUtilsTest, ByteSizesTakeKMAndGAndHold64Bits) {
    const struct {
        const char* text;
        bool valid;
        uint64_t bytes;
    } cases[] = {
        {"0", true, 0},
        {"1053696", true, 1053696},
        {" 4G ", true, 4ull << 30},
        {"3g", true, 3ull << 30},
        {"512K", true, 512ull << 10},
        {"256M", true, 256ull << 20},
        {"8589934592", true, 8589934592ull},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"", false, 0},
        {"G", false, 0},
        {"-1", false, 0},
        {"1.5G", false, 0},
        {"10 M", false, 0},
        {"2GB", false, 0},
        {"1T", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 7;
        EXPECT_EQ(parseByteSize(c.text, bytes), c.valid) << c.text;
        EXPECT_EQ(bytes, c.valid ? c.bytes : 7u) << c.text;
    }
}
