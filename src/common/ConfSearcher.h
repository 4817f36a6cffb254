#pragma once

#include "common/StringSearcher.h"

namespace Ulmaro {

// The lexer of the configuration language (and of the job definitions).
// Delimiters "=(){}" and line feed are tokens of one byte; quotes, comments
// ("#", "//", "/*...*/") and runs of one blank byte are tokens of their own.
// A byte is blank when, read as a signed byte, it is at most 32 and is not a
// line feed: so bytes from 0x80 up separate words outside quotes, and
// non-ASCII (UTF-8) values have to be quoted.
class ConfSearcher : public StringSearcher {
public:
    size_t skipWhitespace(const std::string& text, size_t& count, size_t start,
                          size_t maximumLength) const override;
    size_t findTokenEnd(const std::string& text, bool& valid, size_t start,
                        size_t maximumLength) const override;

    static bool isBlank(char c);
    static bool isDelimiter(char c);
    // Whether a token found by findTokenEnd opens a quote that the text never
    // closes (such a token runs to the end of the text).
    static bool isUnclosedQuote(const std::string& token);
};

}  // namespace Ulmaro
