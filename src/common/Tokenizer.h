#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/StringSearcher.h"
#include "common/Token.h"

namespace Ulmaro {

// Cuts a text into consecutive tokens with a searcher; every byte of the text
// belongs to exactly one token. Neither the text nor the searcher is owned:
// both must outlive the tokenizer.
class Tokenizer {
public:
    Tokenizer(const std::string& text, const StringSearcher* searcher);
    Tokenizer(std::string&& text, const StringSearcher* searcher) = delete;
    virtual ~Tokenizer() = default;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The next token; false at the end of the text or without a searcher.
    bool getNextToken(Token& token);

    // Offset where the next token starts.
    size_t getPosition() const { return position_; }
    // Offset where the last token started.
    size_t getPreviousPosition() const { return previousPosition_; }
    // 1 plus the line feeds before the current position: the line where the
    // last token ended.
    int32_t getLine() const { return 1 + linesBeforePosition_; }
    // The line where the last token started.
    int32_t getTokenLine() const { return 1 + linesBeforePrevious_; }

private:
    const std::string& text_;
    const StringSearcher* searcher_;
    size_t position_ = 0;
    size_t previousPosition_ = 0;
    // Counted as the tokens are taken, so that asking for a line costs nothing.
    int32_t linesBeforePosition_ = 0;
    int32_t linesBeforePrevious_ = 0;
};

}  // namespace Ulmaro
