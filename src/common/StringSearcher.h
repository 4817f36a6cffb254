#pragma once

#include <cstddef>
#include <string>

namespace Ulmaro {

// A lexer: finds where blanks end and where a token ends. Searches never look
// past start + maximumLength nor past the end of the text.
class StringSearcher {
public:
    static constexpr size_t kNoIndex = std::string::npos;

    virtual ~StringSearcher() = default;

    // The index of the first byte at or after start that is not blank; count
    // receives the number of blanks skipped. kNoIndex when only blanks remain.
    virtual size_t skipWhitespace(const std::string& text, size_t& count, size_t start,
                                  size_t maximumLength) const = 0;
    // The index just past the token that starts at start; valid is false for a
    // run of blanks. kNoIndex when no token starts there.
    virtual size_t findTokenEnd(const std::string& text, bool& valid, size_t start,
                                size_t maximumLength) const = 0;
};

}  // namespace Ulmaro
