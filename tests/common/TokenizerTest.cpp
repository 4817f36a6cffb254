/*
 * Checks that a Tokenizer driven by a ConfSearcher cuts configuration text into tokens without
 * losing a byte, and tests the searcher's range-bounded scans on their own. The helper tokens()
 * runs the tokenizer to the end, marks blank tokens, and checks that the pieces join back to the
 * input. The case table compares whole token lists. The other tests read the position and line
 * counters, or call findTokenEnd and skipWhitespace directly.
 */
#include "common/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ConfSearcher.h"

namespace {

using Ulmaro::ConfSearcher;
using Ulmaro::StringSearcher;
using Ulmaro::Token;
using Ulmaro::Tokenizer;

// A token as text, blank runs marked with a leading '~'.
std::vector<std::string> tokens(const std::string& text) {
    ConfSearcher searcher;
    Tokenizer tokenizer(text, &searcher);
    std::vector<std::string> out;
    std::string joined;
    Token token;
    while (tokenizer.getNextToken(token)) {
        out.push_back((token.isValid() ? "" : "~") + token.getText());
        joined += token.getText();
    }
    // Rebuilding the input from the token texts shows that no boundary drops or repeats a byte,
    // even when a quote or comment is never closed.
    EXPECT_EQ(joined, text) << "every byte belongs to one token";
    return out;
}

struct TokenCase {
    std::string text;
    std::vector<std::string> tokens;
};

TEST(TokenizerTest, CutsConfigurationTextsIntoTokens) {
    const std::vector<TokenCase> cases = {
        {"name(String) = \"value\" {}", {"name", "(", "String", ")", "~ ", "=", "~ ", "\"value\"", "~ ", "{", "}"}},
        {"abc=def", {"abc", "=", "def"}},
        {"(){}=\n\n", {"(", ")", "{", "}", "=", "\n", "\n"}},
        // A blank run is a run of one and the same byte.
        {"a   b", {"a", "~   ", "b"}},
        {"a \tb", {"a", "~ ", "~\t", "b"}},
        {"a\r\nb", {"a", "~\r", "\n", "b"}},
        // Bytes from 0x80 up are blanks outside quotes, kept inside.
        {"na\xE9me", {"na", "~\xE9", "me"}},
        {"a\x80\x80\x81z", {"a", "~\x80\x80", "~\x81", "z"}},
        {"\"na\xE9me\"", {"\"na\xE9me\""}},
        // Quotes open a token only at its start, and end a word before them.
        {"ab\"cd\"", {"ab", "\"cd\""}},
        {"'x\"y' z", {"'x\"y'", "~ ", "z"}},
        {"\"a\\\"b\" c", {"\"a\\\"b\"", "~ ", "c"}},
        {"\"a\\\\\"b", {"\"a\\\\\"", "b"}},
        {"\"unclosed {\n x", {"\"unclosed {\n x"}},
        {"\"ends in backslash\\", {"\"ends in backslash\\"}},
        // Comments: "#" only at the start of a token, "//" and "/*" anywhere.
        {"#c x\ny", {"#c x", "\n", "y"}},
        {"a#b", {"a#b"}},
        {"word//rest of line\nx", {"word", "//rest of line", "\n", "x"}},
        {"//c\r\nx", {"//c", "~\r", "\n", "x"}},
        {"//c\r", {"//c\r"}},
        {"a/*c\n*/b", {"a", "/*c\n*/", "b"}},
        {"/*/ x", {"/*/ x"}},
        {"/* never closed\na() = b {}", {"/* never closed\na() = b {}"}},
        {"a/b /", {"a/b", "~ ", "/"}},
        {"x/", {"x/"}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
    }
}

TEST(TokenizerTest, EndsAtTheEndOrWithoutSearcher) {
    const std::string text = "a";
    Tokenizer noSearcher(text, nullptr);
    Token token;
    // Without a searcher no token comes out even for non-empty text, and the token is left invalid
    // with empty text.
    EXPECT_FALSE(noSearcher.getNextToken(token));
    EXPECT_FALSE(token.isValid());
    EXPECT_EQ(token.getText(), "");

    const std::string empty;
    ConfSearcher searcher;
    Tokenizer tokenizer(empty, &searcher);
    EXPECT_FALSE(tokenizer.getNextToken(token));
}

TEST(TokenizerTest, TracksPositionAndLine) {
    const std::string text = "a\n\"b\nc\" d";
    ConfSearcher searcher;
    Tokenizer tokenizer(text, &searcher);
    Token token;
    // The counter starts at 1 and also counts line feeds inside a token: the quoted token's own
    // "\n" takes it from 2 to 3, while positions 2 and 7 are its first byte and one past its
    // closing quote.
    EXPECT_EQ(tokenizer.getLine(), 1);
    ASSERT_TRUE(tokenizer.getNextToken(token));
    ASSERT_TRUE(tokenizer.getNextToken(token));
    ASSERT_TRUE(tokenizer.getNextToken(token));
    EXPECT_EQ(token.getText(), "\"b\nc\"");
    EXPECT_EQ(tokenizer.getPreviousPosition(), 2u);
    EXPECT_EQ(tokenizer.getPosition(), 7u);
    EXPECT_EQ(tokenizer.getLine(), 3) << "the line where the token ends";
    EXPECT_EQ(tokenizer.getTokenLine(), 2) << "the line where the token starts";
}

TEST(ConfSearcherTest, SearchesStayWithinTheirRange) {
    ConfSearcher searcher;
    const std::string text = "abcdef ghi";
    bool valid = false;
    // The last argument acts as a byte count from the start, not an end index: start 1 with 3
    // stops at 4 inside "abcdef", and a count past the text is cut at its end (10). A start at the
    // text's end or a count of 0 gives kNoIndex.
    EXPECT_EQ(searcher.findTokenEnd(text, valid, 1, 3), 4u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(searcher.findTokenEnd(text, valid, 0, StringSearcher::kNoIndex), 6u);
    EXPECT_EQ(searcher.findTokenEnd(text, valid, 7, 100), 10u);
    EXPECT_EQ(searcher.findTokenEnd(text, valid, 10, 5), StringSearcher::kNoIndex);
    EXPECT_EQ(searcher.findTokenEnd(text, valid, 3, 0), StringSearcher::kNoIndex);
    const std::string quoted = "\"abc\"";
    EXPECT_EQ(searcher.findTokenEnd(quoted, valid, 0, 3), 3u) << "an unfinished quote stops at the range's end";
    const std::string comment = "/*x*/";
    EXPECT_EQ(searcher.findTokenEnd(comment, valid, 0, 4), 4u);
    const std::string slash = "a//";
    EXPECT_EQ(searcher.findTokenEnd(slash, valid, 0, 2), 2u) << "\"//\" needs both bytes inside the range";
}

TEST(ConfSearcherTest, SkipsBlanksButNotLineFeeds) {
    ConfSearcher searcher;
    size_t count = 99;
    // Returns the index of the first non-blank byte and stores how many bytes were skipped. 0xA0
    // is blank and a line feed is not. A text or range holding only blanks gives kNoIndex.
    EXPECT_EQ(searcher.skipWhitespace(" \t\xA0x", count, 0, 100), 3u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(searcher.skipWhitespace("  \n", count, 0, 100), 2u);
    EXPECT_EQ(searcher.skipWhitespace("x", count, 0, 100), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(searcher.skipWhitespace("   ", count, 0, 100), StringSearcher::kNoIndex);
    EXPECT_EQ(searcher.skipWhitespace("  x", count, 0, 2), StringSearcher::kNoIndex);
}

}  // namespace
